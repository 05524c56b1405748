// What the management page shares with its cards.
export const LIBRARY_KEY = Symbol('view library')
