# Times the phases of a script: `phase NAME COMMAND...` runs COMMAND and
# records how long it took; the table prints when the script ends, whether
# it passed or not. QV_PHASE_LOG, when set, collects the phases of several
# scripts (.ci/run prints them all at its end).
# shellcheck shell=bash
qv_phases=()

phase() {
  local name="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local line
  line="$(printf '%-34s %3dm%02ds%s' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) \
    "$([ "$rc" -eq 0 ] || echo "  (failed, status $rc)")")"
  qv_phases+=("$line")
  if [ -n "${QV_PHASE_LOG:-}" ]; then echo "$line" >>"$QV_PHASE_LOG"; fi
  return "$rc"
}

phases_report() {
  [ ${#qv_phases[@]} -gt 0 ] || return 0
  echo
  echo "== time per phase ($(basename "$0")${qv_flavour:+ $qv_flavour})"
  printf '%s\n' "${qv_phases[@]}"
}

trap phases_report EXIT
