import { describe, expect, it } from 'vitest'
import { avatarLetter, displayName, maskPhone } from './userDisplay'

describe('user display', () => {
  it.each([
    ['13812345678', '138****5678'],
    ['1234567', '123****4567'],
    ['123456', '123456'],
    ['', ''],
    [undefined, ''],
  ])('masks the phone %s as %s', (phone, shown) => {
    expect(maskPhone(phone)).toBe(shown)
  })

  it.each([
    [{ wechat_nickname: '小明', phone: '13812345678' }, '小', '小明'],
    [{ wechat_nickname: '', phone: '13812345678' }, '1', '用户'],
    [{ wechat_nickname: '🎹Lin' }, '🎹', '🎹Lin'],
    [{}, '?', '用户'],
    [null, '?', '用户'],
  ])('shows %o with the letter %s and the name %s', (user, letter, name) => {
    expect(avatarLetter(user)).toBe(letter)
    expect(displayName(user)).toBe(name)
  })
})
