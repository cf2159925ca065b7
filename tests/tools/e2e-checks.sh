# The checks of the end-to-end scripts, sourced by them: each prints one "ok" or "FAIL" line;
# a failure sets the script's `fail`.
pass() { echo "ok   $1"; }
failed() { echo "FAIL $1"; [ -n "${2:-}" ] && echo "$2"; fail=1; }
expect() {  # description, text, expected fragment
  if grep -qF -- "$3" <<<"$2"; then pass "$1"; else failed "$1: missing '$3'" "$2"; fi
}
