# Sourced by the desktop tests' scripts. Every wait has one bound: the time
# ctest gives the whole test (VANTREL_TEST_TIMEOUT), less a tenth for the
# failure's report and the clean-up.
budget=${VANTREL_TEST_TIMEOUT:-120}
deadline=$(($(date +%s) + budget - budget / 10))
# Seconds left of the test's time.
left() { echo $((deadline - $(date +%s))); }
# Polls <command...> every 50 ms until it succeeds or the test's time is up.
wait_until() {
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}
