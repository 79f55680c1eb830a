// The required-update overlay's state: once shown it stays for the life of the page.
import { ref } from 'vue'

const isVisible = ref(false)
const title = ref('')
const subtitle = ref('')
const primaryLabel = ref('')
const imageUrl = ref<string | undefined>(undefined)
let action: (() => unknown) | null = null

export interface RequiredUpdateContent {
  title: string
  subtitle: string
  primaryLabel: string
  action: () => unknown
  imageUrl?: string
}

export function showRequiredUpdate(c: RequiredUpdateContent): void {
  title.value = c.title
  subtitle.value = c.subtitle
  primaryLabel.value = c.primaryLabel
  imageUrl.value = c.imageUrl
  action = c.action
  isVisible.value = true
}

export function triggerRequiredUpdate(): void {
  if (action) void Promise.resolve().then(action).catch((e) => console.error('Update failed', e))
}

export function useRequiredUpdate() {
  return {
    isVisible,
    title,
    subtitle,
    primaryLabel,
    imageUrl,
    show: showRequiredUpdate,
    triggerUpdate: triggerRequiredUpdate,
  }
}

/** Hides the overlay and forgets its action (tests only). */
export function resetRequiredUpdateForTests(): void {
  isVisible.value = false
  title.value = subtitle.value = primaryLabel.value = ''
  imageUrl.value = undefined
  action = null
}
