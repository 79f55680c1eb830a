// The 38-second limit on requesting another sign-in code.
import { onUnmounted, ref } from 'vue'

export const RESEND_SECONDS = 38

export function useResendCountdown(seconds = RESEND_SECONDS) {
  const secondsLeft = ref(seconds)
  const mayResend = ref(false)
  let timer: ReturnType<typeof setInterval> | undefined

  function stop() {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }

  function start() {
    mayResend.value = false
    secondsLeft.value = seconds
    stop()
    timer = setInterval(() => {
      secondsLeft.value -= 1
      if (secondsLeft.value <= 0) {
        secondsLeft.value = 0
        mayResend.value = true
        stop()
      }
    }, 1000)
  }

  onUnmounted(stop)
  return { secondsLeft, mayResend, start, stop }
}
