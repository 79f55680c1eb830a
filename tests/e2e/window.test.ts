// The whole client in its window: the real program under Xvfb (run.sh --window) in the client
// namespace, driven through WebKitWebDriver, against the service stand-in and its real peers.
import { describeWholeFlow } from './flow'
import { windowRunner } from './runners'

describeWholeFlow(
  'the whole client, in its window under WebKitWebDriver',
  'window',
  (home, _browser, dir) => windowRunner(home, dir),
  (runner) => `WebKitWebDriver and the program's output (end):\n${runner.driver.output.split('\n').slice(-60).join('\n')}`,
)
