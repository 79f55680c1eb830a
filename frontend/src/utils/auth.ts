// Input rules of the sign-in screens.
export const EMAIL_PATTERN = /^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$/
export const CODE_LENGTH = 4

export function isValidEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text)
}

/** Keeps only the digits of what was typed. */
export function sanitizeCode(text: string): string {
  return text.replace(/\D+/g, '')
}

export function isValidCode(code: string): boolean {
  return /^\d+$/.test(code) && code.length === CODE_LENGTH
}

/** The warning under the code field, or null when there is none. */
export function codeWarning(code: string): string | null {
  if (code.length > 0 && code.length < CODE_LENGTH) return 'Код слишком короткий. Длина кода минимум 4 символа'
  if (code.length > CODE_LENGTH) return 'Код слишком длинный. Длина кода 4 символа'
  return null
}
