// Splits a help text into plain-text and link segments.

export type TextSegment = { kind: 'text'; text: string } | { kind: 'link'; text: string; href: string }

// A bracketed link "[text](address)", or a bare address up to a blank or one of < > " ' ) ].
const LINK = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)|https?:\/\/[^\s<>"')\]]+/g
// Characters a bare address never ends with; they stay text ("see https://a.example.").
const TRAILING = /[.,;:!?]+$/
const SCHEME_ONLY = /^https?:\/\/$/

export function parseLinks(text: string | null | undefined): TextSegment[] {
  const out: TextSegment[] = []
  if (!text) return out
  let plain = ''
  const flushText = () => {
    if (plain) out.push({ kind: 'text', text: plain })
    plain = ''
  }
  let pos = 0
  LINK.lastIndex = 0
  for (let m = LINK.exec(text); m !== null; m = LINK.exec(text)) {
    plain += text.slice(pos, m.index)
    if (m[1] !== undefined && m[2] !== undefined) {
      flushText()
      out.push({ kind: 'link', text: m[1], href: m[2] })
      pos = m.index + m[0].length
      continue
    }
    const address = m[0].replace(TRAILING, '')
    if (SCHEME_ONLY.test(address)) {
      // Nothing but punctuation after the scheme: not an address.
      plain += m[0]
      pos = m.index + m[0].length
      continue
    }
    flushText()
    out.push({ kind: 'link', text: address, href: address })
    pos = m.index + address.length
    LINK.lastIndex = pos
  }
  plain += text.slice(pos)
  flushText()
  return out
}
