// The top bar's choice of forwarder and device: the lists it offers, the choice itself, and the
// alarm definitions it hands to the chosen forwarder. `beforeChange` runs (and is waited for)
// before the chosen server or device changes.

/** The device selector's text when the chosen forwarder cannot be reached. */
export const unreachableText = (server) => `无法连接转发器 ${server.address}:${server.hmi_port}`

import { ref } from 'vue'
import { SELECT_DEVICE, SELECT_SERVER } from '../../store/index.js'
import { quietly } from '../../api/client.js'
import { createEndpoints } from '../../api/endpoints.js'
import {
  MANUAL_SERVER_NAME,
  alarmDefinitionsForm,
  emptyManualServer,
  mergeServerLists,
  serverEntries,
} from './servers.js'

export function useForwarders({ http, store, reload = () => window.location.reload(), beforeChange = async () => {} }) {
  const api = createEndpoints(http)
  const serverList = ref([])
  const deviceList = ref([])
  // Set while the chosen forwarder's device list could not be fetched: what the selector says.
  const deviceListError = ref(null)
  const manualServers = []
  const manualServerForm = ref(emptyManualServer())

  async function refreshServerList() {
    const records = await quietly(api.discoveredForwarders())
    if (records === undefined) {
      return
    }
    serverList.value = mergeServerLists(serverEntries(records), manualServers)
  }

  async function refreshDeviceList() {
    const server = store.state.selected_server
    if (!server) {
      return
    }
    let devices
    try {
      devices = await api.forwarderDevices(server)
    } catch {
      if (store.state.selected_server === server) {
        deviceListError.value = unreachableText(server)
      }
      return
    }
    deviceListError.value = null
    if (Array.isArray(devices)) {
      deviceList.value = devices
    } else {
      console.error('the forwarder\'s device list is not an array', devices)
    }
  }

  async function selectServer(server) {
    await beforeChange()
    store.commit(SELECT_SERVER, server)
    deviceList.value = []
    deviceListError.value = null
    await refreshDeviceList()
  }

  async function updateAlarmDef() {
    const server = store.state.selected_server
    const device = store.state.selected_device
    if (!server || !device?.uuid) {
      return
    }
    const reply = await quietly(api.currentViewInfo())
    const form = alarmDefinitionsForm(device.uuid, reply?.data)
    if (form === null) {
      return
    }
    await quietly(api.updateAlarmDefinitions(server, form))
  }

  async function selectDevice(device) {
    await beforeChange()
    store.commit(SELECT_DEVICE, device)
    if (!device?.uuid) {
      return
    }
    try {
      await api.changeDevice(device.uuid)
    } catch {
      return
    }
    await updateAlarmDef()
    reload()
  }

  async function addManualServer() {
    const form = manualServerForm.value
    if (form.name === '') {
      form.name = MANUAL_SERVER_NAME
    }
    const entry = { ...form }
    manualServers.push(entry)
    serverList.value = [...serverList.value, entry]
    await refreshDeviceList()
  }

  return {
    serverList,
    deviceList,
    deviceListError,
    manualServerForm,
    refreshServerList,
    refreshDeviceList,
    selectServer,
    selectDevice,
    updateAlarmDef,
    addManualServer,
  }
}
