import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import OnboardingGuide from './OnboardingGuide.vue'

const TITLES = ['欢迎使用澄星乐笺', '选择乐谱文件', '开始识别', '查看和导出结果', '历史记录']

let wrapper: VueWrapper | undefined

function mountGuide(visible = true): VueWrapper {
  wrapper = mount(OnboardingGuide, { props: { visible }, attachTo: document.body })
  return wrapper
}

// The guide is drawn into the document body, outside the wrapper.
const $ = (selector: string) => document.body.querySelector<HTMLElement>(selector)
const title = () => $('.onboarding-title')?.textContent
const icon = () => $('.onboarding-icon')?.textContent ?? ''
const leftButton = () => $('.onboarding-secondary')!
const rightButton = () => $('.onboarding-primary')!

async function click(el: HTMLElement | null): Promise<void> {
  el!.click()
  await wrapper!.vm.$nextTick()
}

beforeEach(() => localStorage.clear())
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('OnboardingGuide', () => {
  it('draws nothing while hidden', () => {
    mountGuide(false)
    expect($('.onboarding-overlay')).toBeNull()
  })

  it('walks through the five steps with their texts and icons, and finishes on the last', async () => {
    const w = mountGuide()
    expect($('.onboarding-overlay')!.parentElement).toBe(document.body)
    const seen: [string, string, string | undefined, string, string][] = []
    for (let i = 0; i < 5; i++) {
      seen.push([title()!, icon(), $('.onboarding-description')?.textContent, leftButton().textContent!, rightButton().textContent!])
      expect(document.body.querySelectorAll('.onboarding-dot')[i]!.classList.contains('active')).toBe(true)
      if (i < 4) await click(rightButton())
    }
    expect(seen).toEqual([
      [TITLES[0], '🎵', 'AI 智能识别乐谱，将图片转换为可编辑的 MusicXML 格式', '跳过', '下一步'],
      [TITLES[1], '', '点击"选择图片或 PDF"按钮，或拖拽文件到此处。支持 JPG、PNG、PDF 等格式。', '上一步', '下一步'],
      [TITLES[2], '🤖', '选择文件后，点击"开始识别"按钮。AI 将自动分析乐谱并转换为数字格式。', '上一步', '下一步'],
      [TITLES[3], '📄', '识别完成后可查看乐谱预览，导出 MusicXML 文件或直接用 MuseScore 打开编辑。', '上一步', '下一步'],
      [TITLES[4], '', '所有识别记录自动保存。随时查看、导出或删除历史记录。', '上一步', '开始使用'],
    ])
    expect(w.emitted('close')).toBeUndefined()
    expect(localStorage.getItem('onboarding_completed')).toBeNull()

    await click(rightButton())
    expect(w.emitted('close')).toHaveLength(1)
    expect(localStorage.getItem('onboarding_completed')).toBe('true')
  })

  it('goes back with "上一步" and jumps with the dots', async () => {
    mountGuide()
    await click(document.body.querySelectorAll<HTMLElement>('.onboarding-dot')[3]!)
    expect(title()).toBe(TITLES[3])
    await click(leftButton())
    expect(title()).toBe(TITLES[2])
    await click(document.body.querySelectorAll<HTMLElement>('.onboarding-dot')[0]!)
    expect(title()).toBe(TITLES[0])
    expect(leftButton().textContent).toBe('跳过')
  })

  it.each([
    ['the close button', () => $('.onboarding-close')],
    ['"跳过" on the first step', () => leftButton()],
    ['the dark overlay', () => $('.onboarding-overlay')],
  ])('skips through %s, setting the flag like finishing', async (_l, control) => {
    const w = mountGuide()
    expect($('.onboarding-close')!.title).toBe('跳过')
    expect($('.onboarding-close')!.textContent!.trim()).toBe('')
    await click(control())
    expect(w.emitted('close')).toHaveLength(1)
    expect(localStorage.getItem('onboarding_completed')).toBe('true')
  })

  it('closes, finishing or skipping, when local storage refuses the flag, and logs it', async () => {
    const refused = new DOMException('The quota has been exceeded.', 'QuotaExceededError')
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw refused
      },
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = mountGuide()
    await click($('.onboarding-close'))
    for (let i = 0; i < 5; i++) await click(rightButton())
    expect(w.emitted('close')).toHaveLength(2)
    expect(error).toHaveBeenCalledTimes(2)
    expect(error).toHaveBeenCalledWith(expect.stringContaining('[OnboardingGuide]'), refused)
  })

  it('ignores clicks inside the card outside its controls', async () => {
    const w = mountGuide()
    await click($('.onboarding-card'))
    await click($('.onboarding-description'))
    expect(w.emitted('close')).toBeUndefined()
    expect(title()).toBe(TITLES[0])
  })

  it('starts again at step 1 on every opening and closes the same way after being finished', async () => {
    localStorage.setItem('onboarding_completed', 'true')
    const w = mountGuide()
    await click(rightButton())
    await click(rightButton())
    expect(title()).toBe(TITLES[2])
    // The owner hides it on close and shows it again later.
    await w.setProps({ visible: false })
    expect($('.onboarding-overlay')).toBeNull()
    await w.setProps({ visible: true })
    expect(title()).toBe(TITLES[0])
    localStorage.removeItem('onboarding_completed')
    await click($('.onboarding-close'))
    expect(w.emitted('close')).toHaveLength(1)
    expect(localStorage.getItem('onboarding_completed')).toBe('true')
  })
})
