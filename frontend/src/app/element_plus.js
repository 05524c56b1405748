// Element Plus, a piece at a time: a component comes with the template that names it, together
// with its style sheet (see vite.config.js). What no template names is set up here: the kit's
// Chinese texts and the message and confirmation boxes that scripts open (ElMessage,
// ElMessageBox), with the styles of both.
import { ElMessage, ElMessageBox, provideGlobalConfig } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
// The kit's variables and the dialog's rules are what theme.css overrides: main.js imports this
// module before theme.css, so the overrides come later in the style sheet however often a screen
// imports the kit's sheets again.
import 'element-plus/es/components/base/style/css'
import 'element-plus/es/components/dialog/style/css'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'

/**
 * Gives `app` the kit's settings, as the whole kit's installer would: zh-cn texts for every
 * component, including boxes opened outside any component (the page-wide default), and the
 * application's context for ElMessage and ElMessageBox.
 */
export function installElementPlus(app) {
  provideGlobalConfig({ locale: zhCn }, app, true)
  app.use(ElMessage)
  app.use(ElMessageBox)
}
