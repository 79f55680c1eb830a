// The whole client headless: the real program with its loopback bridge in the client namespace,
// its page in Debian's chromium (Playwright), against the service stand-in and its real peers.
import { describeWholeFlow } from './flow'
import { headlessRunner } from './runners'

describeWholeFlow('the whole client, headless in chromium', 'headless', headlessRunner)
