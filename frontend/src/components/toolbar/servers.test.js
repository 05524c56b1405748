// Forwarders and devices as the top bar offers them.
import { describe, expect, it } from 'vitest'
import {
  alarmDefinitionsForm,
  deviceLabel,
  findEqual,
  mergeServerLists,
  serverEntries,
  serverLabel,
} from './servers.js'

const record = (overrides) => ({
  friendly_name: 'Forwarder',
  uuid: 'f-1',
  address: '10.0.0.5',
  hmi_port: '8194',
  mqtt_port: '1884',
  arch: 'amd64',
  ...overrides,
})

describe('serverEntries', () => {
  it('keeps forwarders with an architecture and an MQTT port, as server entries', () => {
    const records = [
      record({ address: '127.0.0.1', arch: '' }), // the built-in loopback record
      record({ address: '10.0.0.6', mqtt_port: '' }),
      record({ address: '10.0.0.7', arch: undefined }),
      record({ address: '10.0.0.8', mqtt_port: 1884 }),
      record({ friendly_name: 'Line 2', address: '10.0.0.9', hmi_port: '9000', mqtt_port: '1885' }),
    ]
    expect(serverEntries(records)).toStrictEqual([
      { name: 'Line 2', address: '10.0.0.9', hmi_port: '9000', mqtt_port: '1885' },
    ])
  })

  it.each([[null], [undefined], [{}], ['x']])('gives an empty list for %j', (reply) => {
    expect(serverEntries(reply)).toEqual([])
  })
})

describe('mergeServerLists', () => {
  it('keeps servers entered by hand unless their address was discovered', () => {
    const discovered = [{ name: 'a', address: '10.0.0.1', hmi_port: '8194', mqtt_port: '1884' }]
    const manual = [
      { name: '手动添加服务器', address: '10.0.0.1', hmi_port: 8194, mqtt_port: 1884 },
      { name: 'lab', address: '10.0.0.2', hmi_port: 8194, mqtt_port: 1884 },
    ]
    expect(mergeServerLists(discovered, manual)).toEqual([discovered[0], manual[1]])
  })
})

describe('labels', () => {
  it('name a server by name and address, a device by name and uuid', () => {
    expect(serverLabel({ name: '手动添加服务器', address: '10.0.0.2' })).toBe('手动添加服务器 (10.0.0.2)')
    expect(deviceLabel({ friendly_name: '冷水机组', uuid: 'd-1' })).toBe('冷水机组 (d-1)')
  })
})

describe('findEqual', () => {
  const list = [{ name: 'a', address: '10.0.0.1', hmi_port: '8194', mqtt_port: '1884' }]
  it.each([
    ['the same entry', { name: 'a', address: '10.0.0.1', hmi_port: '8194', mqtt_port: '1884' }, true],
    ['a number port against text', { name: 'a', address: '10.0.0.1', hmi_port: 8194, mqtt_port: '1884' }, false],
    ['another name', { name: 'b', address: '10.0.0.1', hmi_port: '8194', mqtt_port: '1884' }, false],
    ['nothing', null, false],
  ])('%s → %s', (_, entry, found) => {
    expect(findEqual(list, entry) !== undefined).toBe(found)
  })
})

describe('alarmDefinitionsForm', () => {
  it('adds the device uuid and the view id to every definition', () => {
    const info = {
      view_info: { id: 'view-9', name: 'Sample' },
      alarm_definitions: [
        { type: 'bit', field: 'data_11301_01', definition: [{ value: '1', desc: '高温', state: 'alarm' }] },
        { type: 'value', field: 'data_10003' },
      ],
    }
    const form = alarmDefinitionsForm('dev-1', info)
    expect(form.uuid).toBe('dev-1')
    expect(form.view_id).toBe('view-9')
    expect(JSON.parse(form.defs)).toEqual([
      { ...info.alarm_definitions[0], uuid: 'dev-1', view_id: 'view-9' },
      { ...info.alarm_definitions[1], uuid: 'dev-1', view_id: 'view-9' },
    ])
  })

  it('sends an empty list for a view without alarms', () => {
    expect(JSON.parse(alarmDefinitionsForm('d', { view_info: { id: 'v' }, alarm_definitions: null }).defs)).toEqual([])
  })

  it.each([[undefined], [{}], [{ alarm_definitions: [] }]])('gives nothing to post without view information: %j', (data) => {
    expect(alarmDefinitionsForm('d', data)).toBeNull()
  })
})
