// The view is drawn at the window's height and centred: scale S = window height / canvas height,
// and a horizontal shift T, counted in unscaled pixels, that centres the scaled canvas.

/** The integer value of a size given as a number or as decimal text; NaN when it has none. */
export function integerValue(value) {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? Math.trunc(value) : Number.NaN
  }
  if (typeof value === 'string') {
    return Number.parseInt(value, 10)
  }
  return Number.NaN
}

/**
 * A canvas size as reported by the view ({ width, height }, numbers or decimal text), as whole
 * pixels; null when either has no integer value of at least 1, since such a size cannot scale the
 * view (the page keeps its current size instead).
 */
export function canvasSize(data) {
  const width = integerValue(data?.width)
  const height = integerValue(data?.height)
  if (!(width >= 1 && height >= 1)) {
    return null
  }
  return { width, height }
}

/**
 * Scale and shift for a window's inner size and the frame's width and height attributes (null
 * while unset). A size that is unknown (0) or an attribute that is unset leaves the previous value.
 */
export function computeScaling({ innerWidth, innerHeight, frameWidth, frameHeight, scale, shift }) {
  let nextScale = scale
  let nextShift = shift
  if (innerHeight > 0 && frameHeight != null) {
    nextScale = innerHeight / integerValue(frameHeight)
  }
  if (innerWidth > 0 && frameWidth != null) {
    const width = integerValue(frameWidth) || 0
    nextShift = Math.floor((innerWidth - width * nextScale) / 2 / nextScale)
  }
  return { scale: nextScale, shift: nextShift }
}

/**
 * The window's minimum size once the frame is drawn: the scaled canvas width (rounded up to a
 * whole pixel) by the inner height; null while either is unknown.
 */
export function minimumWindowSize({ frameWidth, scale, innerHeight }) {
  const contentWidth = (frameWidth == null ? Number.NaN : integerValue(frameWidth)) * scale
  if (!Number.isFinite(contentWidth) || contentWidth === 0 || !Number.isFinite(innerHeight) || innerHeight === 0) {
    return null
  }
  return { width: Math.ceil(contentWidth), height: Math.round(innerHeight) }
}

/** The CSS transform of the frame: scale first, then the shift in unscaled pixels. */
export function frameTransform(scale, shift) {
  if (scale === 1 && shift === 0) {
    return 'none'
  }
  return `scale(${scale}) translateX(${shift}px)`
}
