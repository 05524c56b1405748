// The scaling rule: the view at the window's height, centred, with the shift in unscaled pixels.
import { describe, expect, it } from 'vitest'
import { canvasSize, computeScaling, frameTransform, integerValue, minimumWindowSize } from './scaling.js'

describe('computeScaling', () => {
  it.each([
    // inner size, frame attributes, expected scale and shift
    ['a window of the canvas size', 1024, 768, '1024', '768', 1, 0],
    ['twice the canvas height and wide enough: scale 2, centred', 3048, 1536, '1024', '768', 2, 250],
    ['narrower than the scaled canvas: negative shift, both sides cut', 1000, 1536, '1024', '768', 2, -262],
    ['an odd remainder rounds down', 1025, 768, '1024', '768', 1, 0],
    ['a shift that is not whole rounds toward minus infinity', 1000, 768, '1024', '768', 1, -12],
  ])('%s', (_, innerWidth, innerHeight, frameWidth, frameHeight, scale, shift) => {
    expect(computeScaling({ innerWidth, innerHeight, frameWidth, frameHeight, scale: 1, shift: 0 })).toEqual({ scale, shift })
  })

  it('leaves scale and shift alone before the frame has a size', () => {
    expect(computeScaling({ innerWidth: 1280, innerHeight: 1024, frameWidth: undefined, frameHeight: undefined, scale: 1, shift: 0 })).toEqual({ scale: 1, shift: 0 })
  })

  it('keeps the previous values while the window size is unknown', () => {
    expect(computeScaling({ innerWidth: 0, innerHeight: 0, frameWidth: '800', frameHeight: '600', scale: 1.5, shift: 7 })).toEqual({ scale: 1.5, shift: 7 })
  })
})

describe('canvasSize', () => {
  it.each([
    [{ width: '1024', height: '768' }, { width: 1024, height: 768 }],
    [{ width: 1024, height: 768 }, { width: 1024, height: 768 }],
    [{ width: 1024.7, height: '600.5' }, { width: 1024, height: 600 }],
    [{ width: ' 800', height: '600px' }, { width: 800, height: 600 }],
  ])('takes the integer values of %j', (data, expected) => {
    expect(canvasSize(data)).toEqual(expected)
  })

  it.each([
    [{ width: 'abc', height: '768' }],
    [{ width: '1024', height: '' }],
    [{ width: 1024, height: 0 }],
    [{ width: -5, height: 600 }],
    [{ width: 1024, height: Number.NaN }],
    [{ width: 1024, height: Number.POSITIVE_INFINITY }],
    [{ width: 1024, height: null }],
    [{ width: true, height: 600 }],
    [{}],
    [undefined],
  ])('refuses %j, which could not scale the view', (data) => {
    expect(canvasSize(data)).toBeNull()
  })
})

describe('minimumWindowSize', () => {
  it.each([
    [{ frameWidth: '1024', scale: 2, innerHeight: 1536 }, { width: 2048, height: 1536 }],
    [{ frameWidth: '1000', scale: 1.3333, innerHeight: 1024 }, { width: 1334, height: 1024 }],
    [{ frameWidth: undefined, scale: 1, innerHeight: 1024 }, null],
    [{ frameWidth: '1024', scale: 1, innerHeight: 0 }, null],
  ])('%j gives %j', (input, expected) => {
    expect(minimumWindowSize(input)).toEqual(expected)
  })
})

describe('frameTransform', () => {
  it('scales first, then shifts by unscaled pixels', () => {
    expect(frameTransform(2, -262)).toBe('scale(2) translateX(-262px)')
  })
  it('applies no transform at scale 1 without shift', () => {
    expect(frameTransform(1, 0)).toBe('none')
  })
})

describe('integerValue', () => {
  it.each([
    ['12', 12],
    [12.9, 12],
    ['x', Number.NaN],
    [undefined, Number.NaN],
  ])('%j → %j', (value, expected) => {
    expect(integerValue(value)).toBe(expected)
  })
})
