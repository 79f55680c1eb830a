// Fresh page-wide state for every test.
import { afterEach, beforeEach, vi } from 'vitest'
import { setTransport } from '@shared/bridge'
import { resetAwgBackgroundRefreshForTests } from '@shared/composables/useAwgBackgroundRefresh'
import { resetGlobalStateForTests } from '@shared/composables/useGlobalState'
import { clearNotifications } from '@shared/composables/useNotifications'
import { resetRequiredUpdateForTests } from '@shared/composables/useRequiredUpdate'
import { resetUpdate, setRetryCallback } from '@shared/composables/useUpdateProgress'

beforeEach(() => {
  resetGlobalStateForTests()
  clearNotifications()
  resetUpdate()
  setRetryCallback(null)
  resetRequiredUpdateForTests()
  resetAwgBackgroundRefreshForTests()
  if (typeof window !== 'undefined') window.localStorage.clear()
})

afterEach(() => {
  vi.useRealTimers()
  setTransport(null)
})
