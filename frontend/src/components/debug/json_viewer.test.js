// The JSON viewer's mode buttons in Chinese.
import { describe, expect, it } from 'vitest'
import { localizeMenu } from './json_viewer.js'

describe('localizeMenu', () => {
  it('renames the three mode buttons and leaves every other item alone', () => {
    const onClick = () => {}
    const items = [
      { type: 'button', text: 'text', title: 'Switch to text mode', className: 'jse-group-button jse-first', onClick },
      { type: 'button', text: 'tree', title: 'Switch to tree mode', className: 'jse-group-button  jse-selected', onClick },
      { type: 'button', text: 'table', title: 'Switch to table mode', className: 'jse-group-button jse-last', onClick },
      { type: 'separator' },
      { type: 'button', text: 'text', title: 'some other button', className: 'jse-format', onClick },
      { type: 'space' },
    ]
    const menu = localizeMenu(items)
    expect(menu.slice(0, 3).map((item) => [item.text, item.title, item.className])).toEqual([
      ['文本', '切换到文本模式', 'jse-group-button jse-first'],
      ['树', '切换到树模式', 'jse-group-button  jse-selected'],
      ['表格', '切换到表格模式', 'jse-group-button jse-last'],
    ])
    expect(menu[0].onClick).toBe(onClick)
    expect(menu.slice(3)).toEqual(items.slice(3))
  })
})
