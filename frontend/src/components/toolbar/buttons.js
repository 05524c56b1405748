// The top bar's right-hand icon buttons, which of them are shown, and the bar's opacity rules.
import IconAccountGroup from '~icons/mdi/account-group'
import IconFullscreen from '~icons/mdi/fullscreen'
import IconReload from '~icons/mdi/reload'
import IconInformation from '~icons/carbon/information'
import IconDebug from '~icons/carbon/debug'
import IconSettingWeb from '~icons/icon-park-outline/setting-web'
import IconCog from '~icons/mdi/cog-outline'

/** The icon buttons between the current user and the collapse button, in their order. */
export const BAR_BUTTONS = Object.freeze([
  { name: 'users', tooltip: '用户管理', icon: IconAccountGroup },
  { name: 'fullscreen', tooltip: '切换全屏模式', icon: IconFullscreen },
  { name: 'reload', tooltip: '重载页面', icon: IconReload },
  { name: 'version', tooltip: '版本信息', icon: IconInformation },
  { name: 'debug', tooltip: '数据调试面板', icon: IconDebug },
  { name: 'management', tooltip: '界面管理', icon: IconSettingWeb },
  { name: 'settings', tooltip: '设置', icon: IconCog },
])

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

/** The rows of BAR_BUTTONS shown for the settings and the current user (reload always is). */
export function shownBarButtons(settings, isSuperuser) {
  const visible = visibleButtons(settings, isSuperuser)
  return BAR_BUTTONS.filter((button) => visible[button.name] ?? true)
}

/** Opacity of the expanded bar: translucent only when asked for and the pointer is elsewhere. */
export function expandedOpacity(settings, pointerInBar) {
  return settings.fade_toolbar_when_mouse_leave && !pointerInBar ? settings.fade_toolbar_opacity : 1
}

/** Opacity of the collapsed corner group: opaque under the pointer. */
export function collapsedOpacity(settings, pointerInCorner) {
  return pointerInCorner ? 1 : settings.collapsed_menu_opacity
}
