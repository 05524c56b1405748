// Persistence of the interface store: the whole state as JSON text under "hmi-store" in local
// storage, read through an in-memory copy, merged over the defaults on restore.

export const STORE_KEY = 'hmi-store'

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

// A saved member of this name would replace an object's prototype when assigned; it is dropped.
const PROTOTYPE_KEY = '__proto__'

/** JSON.parse reviver: drops "__proto__" members at every depth, so only own data remains. */
const withoutPrototypeKeys = (key, value) => (key === PROTOTYPE_KEY ? undefined : value)

/**
 * Merges a saved state over the defaults: objects key by key with the saved value winning, keys
 * the saved state lacks keep their defaults, keys only it has remain; arrays, scalars and null are
 * taken from the saved state as they are. Only the defaults' own keys count as present, and a
 * "__proto__" key is skipped. Neither argument is changed.
 */
export function mergeSavedState(defaults, saved) {
  if (!isPlainObject(defaults) || !isPlainObject(saved)) {
    return structuredClone(saved)
  }
  const merged = structuredClone(defaults)
  for (const [key, value] of Object.entries(saved)) {
    if (key === PROTOTYPE_KEY) {
      continue
    }
    merged[key] = Object.hasOwn(merged, key) ? mergeSavedState(merged[key], value) : structuredClone(value)
  }
  return merged
}

/**
 * The state to start with, from the saved text: the defaults when there is no text, when it is
 * not JSON, or when it is JSON but not an object (neither would give a usable store); otherwise
 * the saved state merged over the defaults.
 */
export function restoreState(defaults, text) {
  if (typeof text !== 'string' || text === '') {
    return structuredClone(defaults)
  }
  let saved
  try {
    saved = JSON.parse(text, withoutPrototypeKeys)
  } catch (error) {
    console.warn(`${STORE_KEY} does not hold JSON; starting from the defaults`, error)
    return structuredClone(defaults)
  }
  if (!isPlainObject(saved)) {
    console.warn(`${STORE_KEY} does not hold an object; starting from the defaults`)
    return structuredClone(defaults)
  }
  const merged = mergeSavedState(defaults, saved)
  // A member that should hold an object (the settings) but was saved as null, a scalar or an
  // array would break every page that reads it: it keeps its defaults.
  for (const [key, value] of Object.entries(defaults)) {
    if (isPlainObject(value) && !isPlainObject(merged[key])) {
      console.warn(`${STORE_KEY} holds no object under "${key}"; using its defaults`)
      merged[key] = structuredClone(value)
    }
  }
  return merged
}

/**
 * Local storage behind an in-memory copy: a read is served from the copy once it holds a value,
 * a write goes to the copy and to the storage together. Storage failures (storage disabled, quota)
 * are logged; the copy still serves the page.
 */
export class CachedStorage {
  constructor(storage) {
    this.storage = storage
    this.copy = new Map()
  }

  getItem(key) {
    if (this.copy.has(key)) {
      return this.copy.get(key)
    }
    let value = null
    try {
      value = this.storage?.getItem(key) ?? null
    } catch (error) {
      console.error(`reading ${key} from local storage failed`, error)
    }
    if (value !== null) {
      this.copy.set(key, value)
    }
    return value
  }

  setItem(key, value) {
    const text = String(value)
    this.copy.set(key, text)
    try {
      this.storage?.setItem(key, text)
    } catch (error) {
      console.error(`writing ${key} to local storage failed`, error)
    }
  }

  removeItem(key) {
    this.copy.delete(key)
    try {
      this.storage?.removeItem(key)
    } catch (error) {
      console.error(`removing ${key} from local storage failed`, error)
    }
  }
}
