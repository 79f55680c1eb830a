// Progress of a self-install or an update, driven by the backend's "update_progress" and "install_error".
import { computed, ref } from 'vue'
import { EventsOn } from '../bridge'

export const STAGE_LABELS: Readonly<Record<string, string>> = {
  download: 'Скачиваем',
  extract: 'Распаковываем',
  apply: 'Устанавливаем',
  copy: 'Устанавливаем',
  finalize: 'Почти готово',
}

const isActive = ref(false)
const isError = ref(false)
const stage = ref('download')
const percent = ref<number>(0)
let retry: (() => unknown) | null = null

const stageLabel = computed(() => STAGE_LABELS[stage.value] ?? stage.value)

/** Shows the progress view from the start. */
export function startUpdate(): void {
  isActive.value = true
  isError.value = false
  stage.value = 'download'
  percent.value = 0
}

/** Hides the progress view until the next progress event. */
export function resetUpdate(): void {
  isActive.value = false
  isError.value = false
  stage.value = 'download'
  percent.value = 0
}

/** Switches to the error view. */
export function failUpdate(): void {
  isActive.value = false
  isError.value = true
}

/** The action that "Повторить" runs; the last registration wins. */
export function setRetryCallback(action: (() => unknown) | null): void {
  retry = action
}

export function triggerRetry(): void {
  if (retry) void Promise.resolve().then(retry).catch((e) => console.error('Retry failed', e))
}

/** Follows the backend's progress events; returns the unsubscribe. */
export function subscribeProgressEvents(): () => void {
  const offProgress = EventsOn('update_progress', (s: unknown, p: unknown) => {
    isActive.value = true
    isError.value = false
    stage.value = String(s ?? '')
    percent.value = typeof p === 'number' ? p : Number(p)
  })
  const offError = EventsOn('install_error', () => failUpdate())
  return () => {
    offProgress()
    offError()
  }
}

/** Percentage shown in the text: limited to 0..100, otherwise printed as it arrived. */
export function displayPercent(p: number): number {
  if (!Number.isFinite(p)) return 0
  return Math.min(100, Math.max(0, p))
}

/** A bar is drawn only for values within 0..100; anything else shows a spinner. */
export function showsBar(p: number): boolean {
  return Number.isFinite(p) && p >= 0 && p <= 100
}

export function useUpdateProgress() {
  return {
    isActive,
    isError,
    stage,
    percent,
    stageLabel,
    startUpdate,
    resetUpdate,
    failUpdate,
    setRetryCallback,
    triggerRetry,
  }
}
