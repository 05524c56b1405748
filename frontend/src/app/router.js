// The three screens, addressed by the URL fragment ("#/manage"), and the document title of each.
// The viewer is what a window opens on, so it comes with the entry and paints without a further
// fetch; the management page and the debug panel (with its JSON editor) are chunks of their own,
// fetched when their window navigates to them.
import { createRouter, createWebHashHistory } from 'vue-router'
import HMIWrapper from '../views/HMIWrapper.vue'

export const routes = [
  { path: '/', name: 'viewer', component: HMIWrapper, meta: { title: '查看器' } },
  { path: '/manage', name: 'manage', component: () => import('../views/Manage.vue'), meta: { title: '界面管理' } },
  { path: '/debug', name: 'debug', component: () => import('../views/Debug.vue'), meta: { title: '数据调试面板' } },
]

/** The title rule: a route with a title retitles the document before it is shown. */
export function applyTitle(to, doc = document) {
  const title = to.meta?.title
  if (typeof title === 'string') {
    doc.title = title
  }
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => {
    applyTitle(to)
  })
  return router
}
