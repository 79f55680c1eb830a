// Screens by address (hash history, so a reload keeps the screen) and the frame's entry rules:
//  - "/login" moves a signed-in user to "/dashboard" on opening;
//  - "/profile" and "/support" refresh the subscription on opening (meta.refreshSubscription);
//  - "/" moves to "/dashboard" whenever a user is stored: App.vue watches that, since it also
//    applies when the store changes while "/" is shown.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import { isAuthenticated } from '@shared/composables/useUser'
import SettingsPage from '@shared/pages/SettingsPage.vue'
import { refreshRequest } from '@/composables/useUser'
import Auth from '@/pages/Auth.vue'
import Dashboard from '@/pages/Dashboard.vue'
import Help from '@/pages/Help.vue'
import Onboarding from '@/pages/Onboarding.vue'
import Profile from '@/pages/Profile.vue'
import Support from '@/pages/Support.vue'

declare module 'vue-router' {
  interface RouteMeta {
    /** Refresh the stored subscription when the screen opens. */
    refreshSubscription?: boolean
  }
}

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'onboarding', component: Onboarding },
  {
    path: '/login',
    name: 'login',
    component: Auth,
    beforeEnter: () => (isAuthenticated.value ? '/dashboard' : true),
  },
  { path: '/dashboard', name: 'dashboard', component: Dashboard },
  { path: '/profile', name: 'profile', component: Profile, meta: { refreshSubscription: true } },
  { path: '/settings', name: 'settings', component: SettingsPage },
  { path: '/help', name: 'help', component: Help },
  { path: '/support', name: 'support', component: Support, meta: { refreshSubscription: true } },
  { path: '/:unknown(.*)*', redirect: '/' },
]

export function makeRouter(history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes })
  router.afterEach((to, _from, failure) => {
    if (!failure && to.meta.refreshSubscription) void refreshRequest()
  })
  return router
}
