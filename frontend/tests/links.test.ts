import { describe, expect, it } from 'vitest'
import { parseLinks } from '@shared/utils/links'

const text = (t: string) => ({ kind: 'text', text: t })
const link = (t: string, href = t) => ({ kind: 'link', text: t, href })

describe('parseLinks', () => {
  it('splits a word, a bracketed link, "or", a bare address and a full stop into five segments', () => {
    expect(parseLinks('Write [to support](https://t.me/brenvo_support) or https://brenvo.example/help.')).toEqual([
      text('Write '),
      link('to support', 'https://t.me/brenvo_support'),
      text(' or '),
      link('https://brenvo.example/help'),
      text('.'),
    ])
  })

  it.each([
    ['trailing punctuation stays text', 'See http://a.example/x?!, then', [text('See '), link('http://a.example/x'), text('?!, then')]],
    ['a question mark inside stays in the address', 'https://a.example/?q=1;', [link('https://a.example/?q=1'), text(';')]],
    ['an address ends at ) ] < > quotes and blanks', '(https://a.example) [https://b.example] "https://c.example"<https://d.example>', [
      text('('), link('https://a.example'), text(') ['), link('https://b.example'), text('] "'), link('https://c.example'), text('"<'), link('https://d.example'), text('>'),
    ]],
    ['only http and https are links', 'ftp://a.example and mailto:x@y.example', [text('ftp://a.example and mailto:x@y.example')]],
    ['a bracketed link needs an http(s) address without blanks', '[a](tg://x) [b](https://x y)', [
      text('[a](tg://x) [b]('), link('https://x'), text(' y)'),
    ]],
    ['a scheme with nothing after it is text', 'go to https://.', [text('go to https://.')]],
    ['two links in a row', '[a](https://a.example)https://b.example', [link('a', 'https://a.example'), link('https://b.example')]],
    ['no links', 'plain text', [text('plain text')]],
  ])('%s', (_name, input, want) => {
    expect(parseLinks(input)).toEqual(want)
  })

  it('gives no segments for an empty or absent text', () => {
    expect(parseLinks('')).toEqual([])
    expect(parseLinks(null)).toEqual([])
  })
})
