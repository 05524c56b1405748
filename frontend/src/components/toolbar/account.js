// The operator's login to the chosen device and the superuser's management of the device's
// users. Logins live only as long as the page: every page load starts logged out.
import { computed, ref } from 'vue'
import cloneDeep from 'lodash-es/cloneDeep'
import { ElMessage, ElMessageBox } from 'element-plus'
import { createEndpoints } from '../../api/endpoints.js'
import { brokerAddress } from './servers.js'

export const anonymousUser = () => ({ name: '未登录', level: 0, is_admin: false })
export const emptyLoginChoice = () => ({ name: '', level: 0, password: '', is_admin: false })
export const newUserRow = () => ({ name: '', password: '', level: 0, is_admin: false })
export const emptyPasswordChange = () => ({ old: '', new: '', repeat: '' })

/** Shown while the device's superuser still has the initial password. */
export const DEFAULT_PASSWORD_WARNING = '默认超级管理员密码仍在使用，请尽快修改'

/** The first problem of a superuser password change, as shown to the user; null when none. */
export function checkPasswordChange(change) {
  if (!change.old) {
    return '请输入当前密码'
  }
  if (!change.new) {
    return '新密码不能为空'
  }
  if (change.new !== change.repeat) {
    return '两次输入的新密码不一致'
  }
  if (change.new === change.old) {
    return '新密码不能与当前密码相同'
  }
  return null
}

/** An option of the login dialog's user selector. */
export function userOptionLabel(user) {
  return user.is_admin === true ? `${user.name} ` : `${user.name} (权限等级：${user.level})`
}

const hasDuplicates = (values) => new Set(values).size !== values.length

/**
 * The first problem of the users dialog's rows, as the text shown to the user; null when they
 * can be saved. A row without an id was added in the dialog and needs a password; a listed user
 * may leave the field empty to keep the stored one.
 */
export function checkUsers(device, rows) {
  if (!device?.uuid) {
    return '未选择设备'
  }
  if (rows.some((row) => row.name == null || row.name === '')) {
    return '用户名称不能为空'
  }
  if (hasDuplicates(rows.map((row) => row.name))) {
    return '用户名称不能重复'
  }
  if (hasDuplicates(rows.map((row) => (row.level == null ? row.level : Number(row.level))))) {
    return '用户等级不能重复'
  }
  if (rows.some((row) => !row.id && (row.password == null || row.password === ''))) {
    return '用户密码不能为空'
  }
  return null
}

const defaultToast = {
  success: (text) => ElMessage.success(text),
  error: (text) => ElMessage.error(text),
  info: (text) => ElMessage.info(text),
  warning: (text) => ElMessage.warning({ message: text, duration: 8000 }),
}

const defaultConfirm = (text, title) =>
  ElMessageBox.confirm(text, title, { type: 'warning' })

// A reply that came back with an error status still counts as an answer of the server.
const replyOf = (error) => (error?.response ? (error.response.data ?? {}) : undefined)

export function useAccount({ http, store, toast = defaultToast, confirm = defaultConfirm }) {
  const api = createEndpoints(http)
  const userList = ref([])
  const editableUsers = ref([])
  const currentUser = ref(anonymousUser())
  const loggedIn = ref(false)
  const loginChoice = ref(emptyLoginChoice())
  const loginVisible = ref(false)
  const usersVisible = ref(false)
  // The last superuser login answered that the initial password is still in use.
  const defaultPasswordInUse = ref(false)
  const passwordChange = ref(emptyPasswordChange())
  const passwordChangeVisible = ref(false)
  // A superuser login answers a token; saving the users needs it.
  let token = ''
  let loggingIn = false

  const isSuperuser = computed(() => currentUser.value.is_admin === true)

  function resetLogin() {
    loggedIn.value = false
    currentUser.value = anonymousUser()
    token = ''
    defaultPasswordInUse.value = false
    passwordChangeVisible.value = false
    passwordChange.value = emptyPasswordChange()
  }

  async function getUserList() {
    const device = store.state.selected_device
    if (!device?.uuid) {
      return
    }
    let reply
    try {
      reply = await api.userList({
        uuid: device.uuid,
        is_admin: String(isSuperuser.value),
      })
    } catch {
      return
    }
    const users = reply?.data?.users
    if (!Array.isArray(users)) {
      return
    }
    userList.value = users
    if (users.length > 0) {
      loginChoice.value = { ...users[0], password: '' }
      editableUsers.value = cloneDeep(users.filter((user) => user.is_admin !== true))
    }
  }

  async function doShowLogin() {
    if (!store.state.selected_device) {
      toast.error('请先选择设备')
      return
    }
    await getUserList()
    loginVisible.value = true
  }

  /** The login dialog's user selector chose `user`; the typed password starts afresh. */
  function chooseLoginUser(user) {
    loginChoice.value = { ...user, password: '' }
  }

  async function doLogin() {
    const server = store.state.selected_server
    const device = store.state.selected_device
    const choice = loginChoice.value
    if (loggingIn || !server?.address || !device?.uuid || !choice) {
      return
    }
    loggingIn = true
    try {
      let reply
      try {
        reply = await api.login({
          uuid: device.uuid,
          server: brokerAddress(server),
          level: String(choice.level),
          password: choice.password,
          is_admin: String(choice.is_admin === true),
        })
      } catch (error) {
        reply = replyOf(error)
      }
      if (reply?.success === true) {
        loggedIn.value = true
        currentUser.value = { name: choice.name, level: choice.level, is_admin: choice.is_admin === true }
        token = currentUser.value.is_admin && typeof reply.data?.token === 'string' ? reply.data.token : ''
        defaultPasswordInUse.value = currentUser.value.is_admin && reply.data?.default_password === true
        if (defaultPasswordInUse.value) {
          toast.warning(DEFAULT_PASSWORD_WARNING)
        }
        loginChoice.value = emptyLoginChoice()
      } else if (reply !== undefined) {
        toast.error('验证失败')
      }
    } finally {
      loginVisible.value = false
      loginChoice.value.password = ''
      loggingIn = false
    }
  }

  async function doLogout({ silent = false } = {}) {
    const server = store.state.selected_server
    const device = store.state.selected_device
    if (!server?.address || !device?.uuid) {
      return
    }
    try {
      await api.logout({ uuid: device.uuid, server: brokerAddress(server) })
    } catch (error) {
      if (replyOf(error) === undefined) {
        return
      }
    }
    if (!silent) {
      toast.success('已登出')
    }
    resetLogin()
  }

  /**
   * Ends a login before the device or server changes: logs out of the current device on the
   * current server while logged in (the device hears level 0), else does nothing.
   */
  async function endLogin() {
    if (loggedIn.value) {
      await doLogout()
    }
  }

  async function confirmLogout() {
    try {
      await confirm('确认登出？', '登出')
    } catch {
      toast.info('已取消登出')
      return
    }
    await doLogout()
  }

  async function doShowUsersManagement() {
    if (!loggedIn.value || !isSuperuser.value) {
      return
    }
    await getUserList()
    usersVisible.value = true
  }

  function addUser() {
    editableUsers.value.push(newUserRow())
  }

  function removeUser(index) {
    editableUsers.value.splice(index, 1)
  }

  async function updateUsers() {
    const device = store.state.selected_device
    const rows = editableUsers.value
    const problem = checkUsers(device, rows)
    if (problem !== null) {
      toast.error(problem)
      return
    }
    try {
      let reply
      try {
        reply = await api.updateUsers({
          uuid: device.uuid,
          users: JSON.stringify(rows),
          token,
        })
      } catch (error) {
        reply = replyOf(error)
      }
      if (reply?.success === true) {
        toast.success('已更新用户列表')
      } else if (reply !== undefined) {
        toast.error(`更新用户列表失败：${reply?.message ?? ''}`)
      }
    } finally {
      usersVisible.value = false
    }
  }

  /** Opens the users dialog's form for a new superuser password. */
  function startPasswordChange() {
    passwordChange.value = emptyPasswordChange()
    passwordChangeVisible.value = true
  }

  /** Sets the device's superuser password; the form stays open after a refusal. */
  async function changeSuperuserPassword() {
    const device = store.state.selected_device
    if (!device?.uuid) {
      toast.error('未选择设备')
      return
    }
    const change = passwordChange.value
    const problem = checkPasswordChange(change)
    if (problem !== null) {
      toast.error(problem)
      return
    }
    let reply
    try {
      reply = await api.changeSuperuserPassword({ uuid: device.uuid, old: change.old, new: change.new })
    } catch (error) {
      reply = replyOf(error)
    }
    change.old = ''
    change.new = ''
    change.repeat = ''
    if (reply?.success === true) {
      toast.success('已修改超级管理员密码')
      defaultPasswordInUse.value = false
      passwordChangeVisible.value = false
    } else if (reply !== undefined) {
      toast.error(`修改密码失败：${reply?.message ?? ''}`)
    }
  }

  return {
    defaultPasswordInUse,
    passwordChange,
    passwordChangeVisible,
    startPasswordChange,
    changeSuperuserPassword,
    userList,
    editableUsers,
    currentUser,
    loggedIn,
    loginChoice,
    loginVisible,
    usersVisible,
    isSuperuser,
    getUserList,
    doShowLogin,
    chooseLoginUser,
    doLogin,
    doLogout,
    endLogin,
    confirmLogout,
    doShowUsersManagement,
    addUser,
    removeUser,
    updateUsers,
  }
}
