// The debug panel's page state: its two lists, the record switch, the repeat check, clearing and
// the export through the shell's save dialog and the local server.
import { ref } from 'vue'
import { ElMessage } from 'element-plus'
import { quietly } from '../../api/client.js'
import { createEndpoints } from '../../api/endpoints.js'
import { exportFileName, exportOrder, exportRecords, recordDeviceMessage, recordViewMessage } from './recording.js'

const defaultToast = {
  success: (text) => ElMessage.success(text),
  error: (text) => ElMessage.error(text),
}

/** The save dialog's options for an export proposed at `date`. */
export const exportDialogOptions = (date) => ({
  title: '保存导出数据',
  defaultFilename: exportFileName(date),
  chooseFiles: true,
  chooseDirectories: true,
  canCreateDirectories: true,
  allowMultiple: false,
})

/**
 * Puts an entry's content on the clipboard: through the shell in a shell window, else through
 * the browser's clipboard.
 */
export async function copyToClipboard(text, { shell, clipboard = globalThis.navigator?.clipboard, toast = defaultToast }) {
  try {
    if (shell.available) {
      await shell.Clipboard.setText(text)
    } else if (clipboard) {
      await clipboard.writeText(text)
    } else {
      throw new Error('no clipboard')
    }
  } catch (error) {
    console.error('copying to the clipboard failed', error)
    toast.error('复制失败')
    return
  }
  toast.success('已复制到粘贴板')
}

export function useDebugPanel({ http, shell, toast = defaultToast, now = () => new Date() }) {
  const deviceList = ref([])
  const viewList = ref([])
  const paused = ref(false)
  const skipRepeats = ref(true)

  function onDeviceMessage(text) {
    recordDeviceMessage(deviceList.value, text, { paused: paused.value, skipRepeats: skipRepeats.value, now: now() })
  }

  function onPushData(message) {
    recordViewMessage(viewList.value, message, now())
  }

  function toggleRecording() {
    paused.value = !paused.value
  }

  function clear() {
    deviceList.value = []
    viewList.value = []
  }

  async function exportData() {
    const entries = exportOrder(viewList.value, deviceList.value)
    if (entries.length === 0) {
      toast.error('暂无数据')
      return
    }
    // The save dialog is the shell's; an ordinary browser has none to offer.
    if (!shell.available) return
    let path
    try {
      path = await shell.Dialogs.saveFile(exportDialogOptions(now()))
    } catch (error) {
      console.error('the save dialog failed', error)
      return
    }
    if (typeof path !== 'string' || path === '') return
    await quietly(createEndpoints(http).exportDebugData({ save_path: path, data: JSON.stringify(exportRecords(entries)) }))
  }

  return { deviceList, viewList, paused, skipRepeats, onDeviceMessage, onPushData, toggleRecording, clear, exportData }
}
