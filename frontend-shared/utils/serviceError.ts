// The service error code of a failed call: read from a structured error ({ code } or { error: { code } })
// or from the error text, whose service errors read "API Error [code]: message".
const CODE_IN_TEXT = /API Error \[([^\]]+)\]/

export function serviceErrorCode(reason: unknown): string {
  if (typeof reason === 'string') return CODE_IN_TEXT.exec(reason)?.[1] ?? ''
  if (reason instanceof Error) return serviceErrorCode(reason.message)
  if (reason && typeof reason === 'object') {
    const r = reason as { code?: unknown; error?: unknown; message?: unknown }
    if (typeof r.code === 'string' && r.code) return r.code
    if (r.error !== undefined && r.error !== null) return serviceErrorCode(r.error)
    if (typeof r.message === 'string') return serviceErrorCode(r.message)
  }
  return ''
}
