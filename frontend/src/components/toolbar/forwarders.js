// The top bar's choice of forwarder and device: the lists it offers, the choice itself, and the
// alarm definitions it hands to the chosen forwarder.
import { ref } from 'vue'
import { SELECT_DEVICE, SELECT_SERVER } from '../../store/index.js'
import { quietly } from '../../api/client.js'
import {
  MANUAL_SERVER_NAME,
  alarmDefinitionsForm,
  emptyManualServer,
  forwarderBase,
  mergeServerLists,
  serverEntries,
} from './servers.js'

export function useForwarders({ http, store, reload = () => window.location.reload() }) {
  const serverList = ref([])
  const deviceList = ref([])
  const manualServers = []
  const manualServerForm = ref(emptyManualServer())

  async function refreshServerList() {
    const records = await quietly(http.get('/api/v1/discovery/forwarders'))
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
    const devices = await quietly(http.get(`${forwarderBase(server)}/mqtt_list`))
    if (Array.isArray(devices)) {
      deviceList.value = devices
    } else if (devices !== undefined) {
      console.error('the forwarder\'s device list is not an array', devices)
    }
  }

  async function selectServer(server) {
    store.commit(SELECT_SERVER, server)
    deviceList.value = []
    await refreshDeviceList()
  }

  async function updateAlarmDef() {
    const server = store.state.selected_server
    const device = store.state.selected_device
    if (!server || !device?.uuid) {
      return
    }
    const reply = await quietly(http.get('/api/v1/views/current_info'))
    const form = alarmDefinitionsForm(device.uuid, reply?.data)
    if (form === null) {
      return
    }
    await quietly(http.post(`${forwarderBase(server)}/api/v1/alarm/update_defs`, form))
  }

  async function selectDevice(device) {
    store.commit(SELECT_DEVICE, device)
    if (!device?.uuid) {
      return
    }
    try {
      await http.get(`/api/v1/views/change/${encodeURIComponent(device.uuid)}`)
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
    manualServerForm,
    refreshServerList,
    refreshDeviceList,
    selectServer,
    selectDevice,
    updateAlarmDef,
    addManualServer,
  }
}
