#!/bin/bash
# Stands in for PowerShell in the service tests: given "-File <script>" of one of the
# service scripts, it makes the same sc calls the script makes, against the sc on
# PATH, and leaves the same error file. FAKE_PS_START_TWICE=1 starts the service a
# second time and takes that start's outcome (an "already running" start).
script=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-File" ]; then shift; script="${1#\"}"; script="${script%\"}"; fi
  shift
done
[ -f "$script" ] || exit 64

# The value of a line "$<name> = '<text>'", with every doubled quote form undone.
value() {
  local line
  line=$(grep -a -m1 "^\\\$$1 = '" "$script" | tr -d '\r')
  line="${line#*= \'}"
  line="${line%\'}"
  printf '%s' "$line" | sed "s/''/'/g; s/‘‘/‘/g; s/’’/’/g; s/‚‚/‚/g; s/‛‛/‛/g"
}
# The full code sc reported ("FAILED <code>:"); exit statuses here keep only 8 bits.
code_of() { sed -n 's/.*FAILED \([0-9]*\):.*/\1/p' <<<"$1" | head -1; }

if ! grep -q '^\$exe = ' "$script"; then
  sc stop PexolanService >/dev/null 2>&1
  sc delete PexolanService >/dev/null 2>&1
  exit 0
fi

err=$(value errFile)
exe=$(value exe)
sc stop PexolanService >/dev/null 2>&1
sc delete PexolanService >/dev/null 2>&1
for i in $(seq 15); do
  sc query PexolanService >/dev/null 2>&1 || break
  sleep 0.2
done
out=$(sc create PexolanService binPath= "\"$exe\" --service" start= auto obj= LocalSystem DisplayName= "Pexolan Remote Access Service" 2>&1)
if [ $? -ne 0 ]; then
  code=$(code_of "$out")
  printf '\xEF\xBB\xBFsc create falhou (%s): %s\r\n' "$code" "$out" > "$err"
  exit "$code"
fi
sc description PexolanService "Serviço de acesso remoto Pexolan com suporte a tela de login (Winlogon) e UAC." >/dev/null 2>&1
out=$(sc start PexolanService 2>&1)
code=$?
if [ -n "$FAKE_PS_START_TWICE" ]; then
  out=$(sc start PexolanService 2>&1)
  code=$?
fi
[ $code -ne 0 ] && code=$(code_of "$out")
if [ "$code" -ne 0 ] && [ "$code" -ne 1056 ]; then
  qex=$(sc queryex PexolanService 2>&1)
  printf '\xEF\xBB\xBFsc start falhou (%s): %s\n%s\r\n' "$code" "$out" "$qex" > "$err"
  exit "$code"
fi
exit 0
