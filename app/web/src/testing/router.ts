// A memory-history router with the application's route names, every view a stub but those given.
import { defineComponent, type Component } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

type RouteName = 'recognize' | 'result' | 'history' | 'settings'

export function stubRouter(views: Partial<Record<RouteName, Component>> = {}): Router {
  const Stub = defineComponent({ template: '<div />' })
  const names: RouteName[] = ['recognize', 'result', 'history', 'settings']
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', redirect: '/recognize' },
      ...names.map((name) => ({ path: `/${name}`, name, component: views[name] ?? Stub })),
    ],
  })
}
