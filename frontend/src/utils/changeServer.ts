// Outcome texts of a server change.
import type { ChangeServerResponse } from '@shared/types/records'

export function changeServerErrorMessage(code: string): string {
  switch (code) {
    case 'change_server_limit_exceeded':
      return 'При смене сервера произошла ошибка, обратитесь в поддержку'
    case 'no_active_key':
      return 'Активный ключ не найден.'
    default:
      return 'Не удалось сменить сервер. Попробуйте позже.'
  }
}

/**
 * The failure inside an answered change: the service's error record, or a refusal without one.
 * Null when the server was changed.
 */
export function changeServerFailure(reply: ChangeServerResponse | null): unknown {
  if (reply?.error) return reply.error
  if (reply?.data?.success === false) return 'server change was not accepted'
  return null
}
