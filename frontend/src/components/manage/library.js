// The view library as the management page works on it: the lists fetched from the local server,
// uploads, deletion, the default view, the device bindings and the rescan of the library
// directory. In a shell window the shell takes archives from its own dialog and from drops and
// tells the page the outcome; elsewhere the page uploads them itself.
import { reactive, ref } from 'vue'
import dayjs from 'dayjs'
import { ElMessage, ElMessageBox } from 'element-plus'
import { quietly } from '../../api/client.js'
import { createEndpoints } from '../../api/endpoints.js'

export const UPLOAD_ERROR_MESSAGE =
  '上传失败，请检查相同名称的界面目录是否已存在，或文件是否有效HMI导出文件'
export const DUPLICATE_UUID_MESSAGE = '已存在重复的UUID'
export const ARCHIVE_ACCEPT = '.zip,application/zip'

/** The upload time of a card: local time, "2025-01-07 09:15:02". */
export function formatUploadTime(createdAt) {
  const time = dayjs(createdAt)
  return typeof createdAt === 'string' && time.isValid() ? time.format('YYYY-MM-DD HH:mm:ss') : ''
}

/** Only names ending in ".zip", exactly so, are uploaded; the others are skipped silently. */
export const isArchiveName = (name) => typeof name === 'string' && name.endsWith('.zip')

/**
 * The files of a drop: the dropped items that are files when the browser offers items, else the
 * dropped files. Must be called while the drop event is dispatched; the browser empties the
 * transfer afterwards.
 */
export function filesOfDrop(transfer) {
  if (!transfer) return []
  if (transfer.items) {
    return Array.from(transfer.items)
      .filter((item) => item.kind === 'file')
      .map((item) => item.getAsFile())
      .filter((file) => file != null)
  }
  return Array.from(transfer.files ?? [])
}

/** The question of the delete confirmation. */
export function deleteQuestion(view) {
  return `确认删除界面${view.name} (版本v${view.version})？`
}

const defaultToast = {
  error: (text) => ElMessage.error(text),
}

const defaultConfirm = (text, title) =>
  ElMessageBox.confirm(text, title, {
    type: 'warning',
    confirmButtonText: '删除',
    cancelButtonText: '取消',
    confirmButtonClass: 'el-button--danger',
  })

/**
 * The page state and operations of the management page.
 *   http: the page's HTTP client; shell: the page side of the desktop shell;
 *   uploadInPage: the page uploads archives itself (not in a shell window);
 *   chooseFiles: opens the page's hidden file chooser;
 *   toast, confirm, upload: replaceable for tests.
 */
export function useViewLibrary({
  http,
  shell,
  uploadInPage,
  chooseFiles = () => {},
  toast = defaultToast,
  confirm = defaultConfirm,
  upload,
}) {
  const api = createEndpoints(http)
  // An archive goes as the file part "file" of a multipart form, under its own name. A failed
  // request (an error status or no connection) rejects.
  upload ??= api.uploadView
  const views = ref([])
  const defaultView = ref({ id: 0 })
  // Per view id: whether the card's UUID input is open, and the text typed into it.
  const tagInputs = reactive({})
  const tagTexts = reactive({})

  async function fetchViews() {
    const reply = await quietly(api.views())
    if (Array.isArray(reply?.data?.views)) {
      views.value = reply.data.views
    } else if (reply !== undefined) {
      console.warn('the view list reply carries no views', reply)
    }
  }

  // Without a default view the reply carries no record, and the previous one stays.
  async function fetchDefaultView() {
    const reply = await quietly(api.defaultView())
    const view = reply?.data?.default_view
    if (view !== null && typeof view === 'object') {
      defaultView.value = view
    } else if (reply !== undefined) {
      console.warn('the default view reply carries no view', reply)
    }
  }

  function getDeviceViewList() {
    return Promise.all([fetchViews(), fetchDefaultView()])
  }

  const isDefault = (view) => view.id === defaultView.value.id

  function openFilePicker() {
    if (uploadInPage) {
      chooseFiles()
      return
    }
    shell.emit('open-file-picker').catch((error) => console.error('asking the shell for its file dialog failed', error))
  }

  // One archive after another; a failure is told and the batch goes on.
  async function processDroppedFile(files) {
    for (const file of files) {
      if (!isArchiveName(file?.name)) continue
      try {
        await upload(file)
      } catch {
        toast.error(UPLOAD_ERROR_MESSAGE)
      }
    }
    await getDeviceViewList()
  }

  async function removeInfo(view) {
    try {
      await confirm(deleteQuestion(view), '请确认操作')
    } catch {
      return
    }
    await quietly(api.deleteView(view.id))
    await getDeviceViewList()
  }

  async function setDefaultView(view) {
    await quietly(api.makeDefaultView(view.id))
    await fetchDefaultView()
  }

  async function refreshLocalViews() {
    await quietly(api.rescanLocalViews())
    await getDeviceViewList()
  }

  // The card shows the change at once; the lists fetched afterwards show what the server kept.
  async function updateBindDevices(view) {
    await quietly(api.bindDevices(view))
    await getDeviceViewList()
  }

  function showTagInput(view) {
    tagTexts[view.id] = ''
    tagInputs[view.id] = true
  }

  // The text is taken as typed: no trimming, no check of its form.
  async function handleTagInputConfirm(view) {
    if (!Array.isArray(view.bound_devices)) {
      view.bound_devices = []
    }
    const text = tagTexts[view.id] ?? ''
    if (text === '') {
      tagInputs[view.id] = false
      return
    }
    let request
    if (view.bound_devices.includes(text)) {
      toast.error(DUPLICATE_UUID_MESSAGE)
    } else {
      view.bound_devices.push(text)
      request = updateBindDevices(view)
    }
    tagTexts[view.id] = ''
    tagInputs[view.id] = false
    await request
  }

  async function handleTagClose(view, index) {
    view.bound_devices = (view.bound_devices ?? []).filter((_, at) => at !== index)
    await updateBindDevices(view)
  }

  // Shell window only: the outcome of the shell's imports. Returns a function that unsubscribes.
  function subscribeShellEvents() {
    const stops = [
      shell.on('refresh-view-list', () => getDeviceViewList()),
      shell.on('add-file-error', (data) => {
        console.error('the shell could not add a view', data)
        toast.error(UPLOAD_ERROR_MESSAGE)
      }),
    ]
    return () => stops.forEach((stop) => stop())
  }

  return {
    views,
    defaultView,
    tagInputs,
    tagTexts,
    isDefault,
    getDeviceViewList,
    openFilePicker,
    processDroppedFile,
    removeInfo,
    setDefaultView,
    refreshLocalViews,
    updateBindDevices,
    showTagInput,
    handleTagInputConfirm,
    handleTagClose,
    subscribeShellEvents,
  }
}
