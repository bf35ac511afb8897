import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

/**
 * The route table. Each view is its own chunk with its own style sheet,
 * fetched on the first visit to its route.
 */
export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/recognize' },
  { path: '/recognize', name: 'recognize', component: () => import('../views/RecognizeView.vue') },
  { path: '/history', name: 'history', component: () => import('../views/HistoryView.vue') },
  { path: '/result', name: 'result', component: () => import('../views/ResultView.vue') },
  { path: '/settings', name: 'settings', component: () => import('../views/SettingsView.vue') },
]

/** Hash history: the route lives in the URL fragment, so the asset server only serves index.html. */
export const router = createRouter({
  history: createWebHashHistory(),
  routes,
})
