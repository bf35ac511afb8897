import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, type Component } from 'vue'
import { RouterView } from 'vue-router'
import { createPinia } from 'pinia'
import { router, routes } from './index'

const Host = defineComponent({ render: () => h('div', { class: 'host' }, [h(RouterView)]) })

afterEach(() => {
  vi.restoreAllMocks()
})

describe('route table', () => {
  it('has exactly the named routes of the front end', () => {
    const table = router
      .getRoutes()
      .map((r) => [r.path, r.name])
      .sort()
    expect(table).toEqual([
      ['/', undefined],
      ['/history', 'history'],
      ['/recognize', 'recognize'],
      ['/result', 'result'],
      ['/settings', 'settings'],
    ])
  })

  it('redirects "/" to "/recognize"', async () => {
    expect(router.resolve('/').matched.map((r) => r.redirect)).toEqual(['/recognize'])
    await router.push('/')
    expect(router.currentRoute.value.name).toBe('recognize')
    expect(router.currentRoute.value.fullPath).toBe('/recognize')
  })

  it('matches nothing for a path outside the table', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(router.resolve('/nowhere').matched).toHaveLength(0)
  })

  it('loads every view lazily, each from its own module', async () => {
    const lazy = routes.filter((r) => r.name !== undefined)
    expect(lazy).toHaveLength(4)
    for (const record of lazy) {
      const loader = record.component as () => Promise<{ default: Component }>
      expect(typeof loader).toBe('function')
      const loaded = loader()
      expect(loaded).toBeInstanceOf(Promise)
      const module = await loaded
      expect((module.default as { __name?: string }).__name).toBe(
        `${String(record.name).charAt(0).toUpperCase()}${String(record.name).slice(1)}View`,
      )
    }
  })
})

describe('navigation', () => {
  it('shows the recognize view for "/" and nothing for an unknown path', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'log').mockImplementation(() => {})
    // The views read their stores.
    const wrapper = mount(Host, { global: { plugins: [router, createPinia()] } })

    await router.push('/')
    await router.isReady()
    expect(router.currentRoute.value.name).toBe('recognize')
    expect(window.location.hash).toBe('#/recognize')
    expect(wrapper.find('.recognize-view').exists()).toBe(true)

    await router.push('/history')
    expect(wrapper.find('.history-view').exists()).toBe(true)
    expect(wrapper.find('.recognize-view').exists()).toBe(false)

    await router.push('/nowhere')
    expect(router.currentRoute.value.matched).toHaveLength(0)
    expect(wrapper.find('.host').element.children).toHaveLength(0)

    wrapper.unmount()
  })
})
