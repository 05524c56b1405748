// What the top bar shares with its dialogs.
export const ACCOUNT_KEY = Symbol('account')
export const FORWARDERS_KEY = Symbol('forwarders')
export const SETTINGS_EDITOR_KEY = Symbol('settings editor')
export const LINK_KEY = Symbol('link')
