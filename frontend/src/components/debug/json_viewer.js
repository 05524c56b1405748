// The JSON viewer's menu in Chinese: the editor names its mode buttons "text", "tree" and "table".
export const MODE_NAMES = Object.freeze({ text: '文本', tree: '树', table: '表格' })

const MODE_BUTTON = 'jse-group-button'

/**
 * The editor's main menu (its onRenderMenu hook) with the mode buttons in zh-cn words: "文本",
 * "树" and "表格", each titled "切换到…模式". Other items stay as they are.
 */
export function localizeMenu(items) {
  return items.map((item) => {
    const name = MODE_NAMES[item?.text]
    if (item?.type !== 'button' || !name || !item.className?.includes(MODE_BUTTON)) {
      return item
    }
    return { ...item, text: name, title: `切换到${name}模式` }
  })
}
