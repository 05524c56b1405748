// Which of the top bar's right-hand buttons are shown, and the bar's opacity rules.

/** The optional buttons, by name, for the stored settings and the current user. */
export function visibleButtons(settings, isSuperuser) {
  return {
    users: isSuperuser,
    fullscreen: !settings.hide_fullscreen,
    version: !settings.hide_app_info,
    debug: !settings.hide_debug_tool,
    management: !settings.hide_management_button,
    settings: isSuperuser || !settings.hide_settings,
  }
}

/** Opacity of the expanded bar: translucent only when asked for and the pointer is elsewhere. */
export function expandedOpacity(settings, pointerInBar) {
  return settings.fade_toolbar_when_mouse_leave && !pointerInBar ? settings.fade_toolbar_opacity : 1
}

/** Opacity of the collapsed corner group: opaque under the pointer. */
export function collapsedOpacity(settings, pointerInCorner) {
  return pointerInCorner ? 1 : settings.collapsed_menu_opacity
}
