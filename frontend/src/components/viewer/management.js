// Opening the view management page, from the placeholder link and from the top bar: in the
// system browser (the local server's page at "#/manage") or in the management window, which
// the local server shows and focuses.
import { LOCAL_SERVER, quietly } from '../../api/client.js'

export const MANAGEMENT_PAGE_URL = `${LOCAL_SERVER}/#/manage`

export async function openManagement({ http, settings, shell }) {
  if (settings.open_management_in_browser) {
    if (shell.available) {
      await shell.Browser.openURL(MANAGEMENT_PAGE_URL).catch((error) =>
        console.error('opening the management page in the browser failed', error),
      )
    }
    return
  }
  await quietly(http.post('/api/v1/management'))
}
