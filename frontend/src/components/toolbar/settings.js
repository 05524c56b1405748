// The settings dialog's working copy of the viewer's settings: taken from the store when the
// dialog opens, stored back by "保存", dropped when the dialog is closed any other way.
import { ref } from 'vue'
import cloneDeep from 'lodash-es/cloneDeep'
import { UPDATE_SETTINGS } from '../../store/index.js'

export const BUTTONS_SECTION = 'buttons'

export function useSettingsEditor({ store, isSuperuser }) {
  const visible = ref(false)
  const settingsCopy = ref(cloneDeep(store.state.settings))
  // The open section of the accordion, remembered while the page lives.
  const openSection = ref('general')

  function doShowSettings() {
    settingsCopy.value = cloneDeep(store.state.settings)
    // The buttons section is for a superuser only; it does not stay open for anybody else.
    if (openSection.value === BUTTONS_SECTION && !isSuperuser.value) {
      openSection.value = ''
    }
    visible.value = true
  }

  function doSaveSettings() {
    store.commit(UPDATE_SETTINGS, cloneDeep(settingsCopy.value))
    visible.value = false
  }

  return { visible, settingsCopy, openSection, doShowSettings, doSaveSettings }
}
