// The update check that runs once per page load: a required update takes the whole window; an optional
// one is offered as a blocking notification at most once a day per version.
import { core } from '../bridge'
import { addNotification } from './useNotifications'
import { showRequiredUpdate } from './useRequiredUpdate'
import { failUpdate, setRetryCallback, startUpdate } from './useUpdateProgress'

export const UPDATE_OFFER_KEY_PREFIX = 'available_update_shown:'
export const UPDATE_OFFER_INTERVAL_MS = 86_400_000

export const UpdateTexts = {
  requiredTitle: 'Обновите приложение',
  requiredSubtitle: 'Требуется обновить версию приложения',
  requiredButton: 'Обновить',
  availableMessage: 'Доступна новая версия приложения. Нажмите, чтобы загрузить.',
  availableButton: 'Обновить',
  availableLater: 'Позже',
} as const

export interface UpdateCheckOptions {
  storage?: Pick<Storage, 'getItem' | 'setItem'>
  now?: () => number
  language?: string
}

/** An update action: show progress from the start, then apply; a failure shows the error view. */
function updateAction(apply: () => Promise<string>, what: string): () => Promise<void> {
  return async () => {
    startUpdate()
    try {
      await apply()
    } catch (e) {
      console.error(`${what} failed:`, e)
      failUpdate()
    }
  }
}

/** Whether the version was offered less than a day ago. */
export function offeredRecently(storage: Pick<Storage, 'getItem'>, version: string, now: number): boolean {
  const raw = storage.getItem(UPDATE_OFFER_KEY_PREFIX + version)
  if (raw === null || raw === '') return false
  const at = Number(raw)
  return Number.isFinite(at) && now - at < UPDATE_OFFER_INTERVAL_MS
}

export async function runUpdateCheck(options: UpdateCheckOptions = {}): Promise<void> {
  const now = options.now ?? Date.now
  const language = options.language ?? 'ru'
  try {
    const storage = options.storage ?? window.localStorage
    if (await core.IsRequiredUpdate()) {
      const text = await core.GetRequiredUpdateText(language)
      const action = updateAction(() => core.ApplyRequiredUpdate(), 'ApplyRequiredUpdate')
      setRetryCallback(action)
      showRequiredUpdate({
        title: UpdateTexts.requiredTitle,
        subtitle: text || UpdateTexts.requiredSubtitle,
        primaryLabel: UpdateTexts.requiredButton,
        action,
      })
      return
    }
    const version = await core.CheckForUpdate()
    if (!version) return
    if (offeredRecently(storage, version, now())) return
    const message = (await core.GetAvailableUpdateText(language)) || UpdateTexts.availableMessage
    const action = updateAction(() => core.ApplyUpdate(), 'ApplyUpdate')
    setRetryCallback(action)
    addNotification({
      message,
      variant: 'neutral',
      mode: 'blocking',
      durationMs: 0,
      closable: true,
      primaryLabel: UpdateTexts.availableButton,
      secondaryLabel: UpdateTexts.availableLater,
      callback: action,
    })
    storage.setItem(UPDATE_OFFER_KEY_PREFIX + version, String(now()))
  } catch (e) {
    console.error('Update flow failed', e)
  }
}
