// The three screens, addressed by the URL fragment ("#/manage"), and the document title of each.
import { createRouter, createWebHashHistory } from 'vue-router'
import HMIWrapper from '../views/HMIWrapper.vue'
import Manage from '../views/Manage.vue'
import Debug from '../views/Debug.vue'

export const routes = [
  { path: '/', name: 'viewer', component: HMIWrapper, meta: { title: '查看器' } },
  { path: '/manage', name: 'manage', component: Manage, meta: { title: '界面管理' } },
  { path: '/debug', name: 'debug', component: Debug, meta: { title: '数据调试面板' } },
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
