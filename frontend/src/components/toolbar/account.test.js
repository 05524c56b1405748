// Login, logout and the users dialog of the top bar.
import { describe, expect, it, vi } from 'vitest'
import { checkPasswordChange, checkUsers, DEFAULT_PASSWORD_WARNING, useAccount, userOptionLabel } from './account.js'
import { fakeHttp, fakeStore, networkError, statusError } from '../../../tests/unit/fake_http.js'

const SERVER = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884' }
const DEVICE = { uuid: 'dev-1', friendly_name: 'Chiller' }
const SUPERUSER = { id: 1, name: '超级管理员', level: 99, is_admin: true, uuid: 'dev-1', password: '' }
const OPERATOR = { id: 2, name: 'op', level: 3, is_admin: false, uuid: 'dev-1', password: '', created_at: '2024-12-24T08:11:08Z' }
const USERS = { success: true, message: '', data: { users: [SUPERUSER, OPERATOR] } }

function setup(routes = {}, state = {}) {
  const http = fakeHttp({ 'GET /api/v1/user/list': USERS, ...routes })
  const store = fakeStore({ selected_server: SERVER, selected_device: DEVICE, ...state })
  const toast = { success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn() }
  const confirm = vi.fn(async () => 'confirm')
  const account = useAccount({ http, store, toast, confirm })
  return { http, store, toast, confirm, account }
}

async function loginAsSuperuser(env, token = 'tok-123') {
  env.http.routes['POST /api/v1/user/login'] = { success: true, message: '', data: { token } }
  await env.account.doShowLogin()
  env.account.loginChoice.value.password = 'tovek418'
  await env.account.doLogin()
}

describe('checkUsers', () => {
  const row = (overrides) => ({ id: 10, name: 'a', level: 1, password: '', ...overrides })
  it.each([
    ['no device', null, [row()], '未选择设备'],
    ['a device without uuid', {}, [row()], '未选择设备'],
    ['a blank name comes before a duplicate level', DEVICE, [row({ level: 3 }), row({ id: 11, name: '', level: 3 })], '用户名称不能为空'],
    ['two rows with the same name', DEVICE, [row({ level: 1 }), row({ id: 11, level: 2 })], '用户名称不能重复'],
    ['two rows of level 3', DEVICE, [row({ name: 'a', level: 3 }), row({ id: 11, name: 'b', level: 3 })], '用户等级不能重复'],
    ['a duplicate level comes before a missing password', DEVICE, [row({ name: 'a', level: 3 }), { name: 'b', level: 3, password: '' }], '用户等级不能重复'],
    ['an added row without password', DEVICE, [row(), { name: 'new', level: 4, password: '', is_admin: false }], '用户密码不能为空'],
    ['listed users with empty passwords', DEVICE, [row({ name: 'a', level: 1 }), row({ id: 11, name: 'b', level: 2 })], null],
    ['an added row with a password', DEVICE, [{ name: 'new', level: 4, password: 'pw' }], null],
    ['an empty table', DEVICE, [], null],
  ])('%s → %s', (_, device, rows, expected) => {
    expect(checkUsers(device, rows)).toBe(expected)
  })
})

describe('userOptionLabel', () => {
  it('shows the level of an ordinary user only', () => {
    expect(userOptionLabel(OPERATOR)).toBe('op (权限等级：3)')
    expect(userOptionLabel(SUPERUSER)).toBe('超级管理员 ')
  })
})

describe('getUserList', () => {
  it('takes the list, chooses its first user without password, and edits only ordinary users', async () => {
    const env = setup()
    await env.account.getUserList()
    expect(env.http.calls[0].payload).toEqual({ uuid: 'dev-1', is_admin: 'false' })
    expect(env.account.userList.value).toEqual([SUPERUSER, OPERATOR])
    expect(env.account.loginChoice.value).toEqual({ ...SUPERUSER, password: '' })
    expect(env.account.editableUsers.value).toEqual([OPERATOR])
  })

  it('keeps the choice and the editable users when the list is empty', async () => {
    const env = setup({ 'GET /api/v1/user/list': { success: true, data: { users: [] } } })
    env.account.editableUsers.value = [OPERATOR]
    await env.account.getUserList()
    expect(env.account.userList.value).toEqual([])
    expect(env.account.loginChoice.value.name).toBe('')
    expect(env.account.editableUsers.value).toEqual([OPERATOR])
  })
})

describe('login', () => {
  it('cannot be opened without a chosen device', async () => {
    const env = setup({}, { selected_device: null })
    await env.account.doShowLogin()
    expect(env.toast.error).toHaveBeenCalledWith('请先选择设备')
    expect(env.account.loginVisible.value).toBe(false)
    expect(env.http.calls).toEqual([])
  })

  it('as superuser sends the chosen user\'s level and flag and takes the user', async () => {
    const env = setup()
    await loginAsSuperuser(env)
    const login = env.http.calls.find((call) => call.url === '/api/v1/user/login')
    expect(login.payload).toEqual({ uuid: 'dev-1', server: '127.0.0.1:1884', level: '99', password: 'tovek418', is_admin: 'true' })
    expect(env.account.loggedIn.value).toBe(true)
    expect(env.account.currentUser.value).toEqual({ name: '超级管理员', level: 99, is_admin: true })
    expect(env.account.isSuperuser.value).toBe(true)
    expect(env.account.loginChoice.value).toEqual({ name: '', level: 0, password: '', is_admin: false })
    expect(env.account.loginVisible.value).toBe(false)
  })

  it.each([
    ['a refused login', () => ({ success: false, message: '密码错误' }), true],
    ['an error status', () => { throw statusError(500, { success: false }) }, true],
    ['a network failure', () => { throw networkError() }, false],
  ])('after %s closes the dialog, empties the password and stays logged out', async (_, reply, toasted) => {
    const env = setup({ 'POST /api/v1/user/login': reply })
    await env.account.doShowLogin()
    env.account.chooseLoginUser(OPERATOR)
    env.account.loginChoice.value.password = 'wrong'
    await env.account.doLogin()
    expect(env.account.loginVisible.value).toBe(false)
    expect(env.account.loginChoice.value.password).toBe('')
    expect(env.account.loggedIn.value).toBe(false)
    expect(env.account.currentUser.value.name).toBe('未登录')
    expect(env.toast.error.mock.calls).toEqual(toasted ? [['验证失败']] : [])
  })

  it('sends nothing without a server address', async () => {
    const env = setup({}, { selected_server: { ...SERVER, address: '' } })
    env.account.chooseLoginUser(OPERATOR)
    env.account.loginChoice.value.password = 'x'
    await env.account.doLogin()
    expect(env.http.sent()).toEqual([])
  })
})

describe('logout', () => {
  it('after confirmation tells the server, shows "已登出" and resets the user', async () => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true } })
    await loginAsSuperuser(env)
    await env.account.confirmLogout()
    expect(env.confirm).toHaveBeenCalledWith('确认登出？', '登出')
    expect(env.http.calls.at(-1).payload).toEqual({ uuid: 'dev-1', server: '127.0.0.1:1884' })
    expect(env.toast.success).toHaveBeenCalledWith('已登出')
    expect(env.account.loggedIn.value).toBe(false)
    expect(env.account.currentUser.value).toEqual({ name: '未登录', level: 0, is_admin: false })
  })

  it('cancelled shows "已取消登出" and keeps the login', async () => {
    const env = setup()
    await loginAsSuperuser(env)
    env.confirm.mockRejectedValue('cancel')
    await env.account.confirmLogout()
    expect(env.toast.info).toHaveBeenCalledWith('已取消登出')
    expect(env.account.loggedIn.value).toBe(true)
    expect(env.http.sent()).not.toContain('POST /api/v1/user/logout')
  })

  it('keeps the login when the request fails on the way', async () => {
    const env = setup({ 'POST /api/v1/user/logout': () => { throw networkError() } })
    await loginAsSuperuser(env)
    await env.account.doLogout()
    expect(env.account.loggedIn.value).toBe(true)
    expect(env.toast.success).not.toHaveBeenCalled()
  })

  it('in its silent form shows nothing, and without a device sends nothing', async () => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true } })
    await env.account.doLogout({ silent: true })
    expect(env.http.sent()).toEqual(['POST /api/v1/user/logout'])
    expect(env.toast.success).not.toHaveBeenCalled()

    const bare = setup({}, { selected_device: null })
    await bare.account.doLogout({ silent: true })
    expect(bare.http.calls).toEqual([])
  })
  it.each([
    ['logged in', true, ['POST /api/v1/user/logout'], false],
    ['not logged in', false, [], false],
  ])('before a change of device or server, %s: sends %j', async (_, logIn, sent, stillLoggedIn) => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true } })
    if (logIn) {
      await loginAsSuperuser(env)
    }
    const before = env.http.calls.length
    await env.account.endLogin()
    expect(env.http.sent().slice(before)).toEqual(sent)
    if (logIn) {
      expect(env.http.calls.at(-1).payload).toEqual({ uuid: 'dev-1', server: '127.0.0.1:1884' })
    }
    expect(env.account.loggedIn.value).toBe(stillLoggedIn)
  })
})

describe('users dialog', () => {
  it('opens only for a logged-in superuser', async () => {
    const env = setup({ 'POST /api/v1/user/login': { success: true } })
    await env.account.doShowUsersManagement()
    expect(env.account.usersVisible.value).toBe(false)

    await env.account.doShowLogin()
    env.account.chooseLoginUser(OPERATOR)
    env.account.loginChoice.value.password = 'pw'
    await env.account.doLogin()
    await env.account.doShowUsersManagement()
    expect(env.account.usersVisible.value).toBe(false)
  })

  it('saves all rows with the superuser\'s token and closes', async () => {
    const env = setup({ 'POST /api/v1/user/update': { success: true, message: '' } })
    await loginAsSuperuser(env, 'tok-9')
    await env.account.doShowUsersManagement()
    expect(env.account.usersVisible.value).toBe(true)
    expect(env.http.calls.at(-1).payload.is_admin).toBe('true')
    env.account.addUser()
    Object.assign(env.account.editableUsers.value[1], { name: 'new', level: 5, password: 'pw' })
    await env.account.updateUsers()

    const update = env.http.calls.at(-1)
    expect(update.url).toBe('/api/v1/user/update')
    expect(update.payload.uuid).toBe('dev-1')
    expect(update.payload.token).toBe('tok-9')
    // Listed users go back with every member they came with; their empty password keeps theirs.
    expect(JSON.parse(update.payload.users)).toEqual([OPERATOR, { name: 'new', password: 'pw', level: 5, is_admin: false }])
    expect(env.toast.success).toHaveBeenCalledWith('已更新用户列表')
    expect(env.account.usersVisible.value).toBe(false)
  })

  it('shows the server\'s message when the save is refused, and closes', async () => {
    const env = setup({ 'POST /api/v1/user/update': { success: false, message: '无效的令牌' } })
    await loginAsSuperuser(env)
    await env.account.doShowUsersManagement()
    await env.account.updateUsers()
    expect(env.toast.error).toHaveBeenCalledWith('更新用户列表失败：无效的令牌')
    expect(env.account.usersVisible.value).toBe(false)
  })

  it('with a failed check sends nothing and stays open', async () => {
    const env = setup({ 'POST /api/v1/user/update': { success: true } })
    await loginAsSuperuser(env)
    await env.account.doShowUsersManagement()
    env.account.addUser()
    Object.assign(env.account.editableUsers.value[1], { name: 'other', level: 3, password: 'pw' })
    await env.account.updateUsers()
    expect(env.toast.error).toHaveBeenCalledWith('用户等级不能重复')
    expect(env.http.sent()).not.toContain('POST /api/v1/user/update')
    expect(env.account.usersVisible.value).toBe(true)

    env.account.removeUser(1)
    await env.account.updateUsers()
    expect(env.http.sent()).toContain('POST /api/v1/user/update')
  })

  it('a logout forgets the token', async () => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true }, 'POST /api/v1/user/update': { success: false, message: '' } })
    await loginAsSuperuser(env, 'tok-1')
    await env.account.doLogout()
    await env.account.updateUsers()
    expect(env.http.calls.at(-1).payload.token).toBe('')
  })
})

describe('the initial superuser password', () => {
  it('warns after a superuser login that the server says still uses it, and not otherwise', async () => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true, message: '' } })
    env.http.routes['POST /api/v1/user/login'] = { success: true, message: '', data: { token: 't', default_password: true } }
    await env.account.doShowLogin()
    env.account.loginChoice.value.password = 'tovek418'
    await env.account.doLogin()
    expect(env.toast.warning).toHaveBeenCalledWith(DEFAULT_PASSWORD_WARNING)
    expect(env.account.defaultPasswordInUse.value).toBe(true)

    await env.account.doLogout()
    expect(env.account.defaultPasswordInUse.value).toBe(false)
    await loginAsSuperuser(env)
    expect(env.toast.warning).toHaveBeenCalledTimes(1)
    expect(env.account.defaultPasswordInUse.value).toBe(false)
  })

  it.each([
    [{ old: '', new: 'n', repeat: 'n' }, '请输入当前密码'],
    [{ old: 'o', new: '', repeat: '' }, '新密码不能为空'],
    [{ old: 'o', new: 'n1', repeat: 'n2' }, '两次输入的新密码不一致'],
    [{ old: 'o', new: 'o', repeat: 'o' }, '新密码不能与当前密码相同'],
    [{ old: 'o', new: 'n', repeat: 'n' }, null],
  ])('checks the change %j', (change, problem) => {
    expect(checkPasswordChange(change)).toBe(problem)
  })

  it('changes the password from the users dialog and clears the warning; a refusal keeps the form open', async () => {
    const env = setup({ 'POST /api/v1/user/logout': { success: true, message: '' } })
    env.http.routes['POST /api/v1/user/login'] = { success: true, message: '', data: { token: 't', default_password: true } }
    await env.account.doShowLogin()
    env.account.loginChoice.value.password = 'tovek418'
    await env.account.doLogin()
    env.account.startPasswordChange()

    env.http.routes['POST /api/v1/user/change_password'] = { success: false, message: '旧密码验证失败' }
    Object.assign(env.account.passwordChange.value, { old: 'wrong', new: 'n3w-pw', repeat: 'n3w-pw' })
    await env.account.changeSuperuserPassword()
    expect(env.toast.error).toHaveBeenCalledWith('修改密码失败：旧密码验证失败')
    expect(env.account.passwordChangeVisible.value).toBe(true)
    expect(env.account.passwordChange.value).toEqual({ old: '', new: '', repeat: '' })

    env.http.routes['POST /api/v1/user/change_password'] = { success: true, message: '' }
    Object.assign(env.account.passwordChange.value, { old: 'tovek418', new: 'n3w-pw', repeat: 'n3w-pw' })
    await env.account.changeSuperuserPassword()
    const sent = env.http.calls.filter((call) => call.url === '/api/v1/user/change_password')
    expect(sent.at(-1).payload).toEqual({ uuid: 'dev-1', old: 'tovek418', new: 'n3w-pw' })
    expect(env.toast.success).toHaveBeenCalledWith('已修改超级管理员密码')
    expect(env.account.defaultPasswordInUse.value).toBe(false)
    expect(env.account.passwordChangeVisible.value).toBe(false)
  })
})
