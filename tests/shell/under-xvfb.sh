#!/bin/sh
# Runs a GUI test binary under an X server of its own (xvfb-run -a) and a session bus of its own
# (dbus-run-session). Listing the tests needs neither. Without the two tools the binary runs as it
# is and its tests skip.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  BRENVO_NO_XVFB=1 exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
