ParentPid=$1; TargetExe=$2; StagedExe=$3
LogPath='/run/user/1000/pexolan-updater.log'
log() { printf '[PS %s] %s\n' "$(date +%H:%M:%S)" "$1" >>"$LogPath" 2>/dev/null || :; }
log "Aguardando PID ${ParentPid} encerrar..."
waited=0
while [ -d "/proc/${ParentPid}" ] && [ "$waited" -lt 10000 ]; do sleep 0.2; waited=$((waited + 200)); done
if [ -d "/proc/${ParentPid}" ]; then
  log "PID ${ParentPid} ainda ativo apos 10s; executando taskkill /F"
  if [ "$(readlink "/proc/${ParentPid}/exe" 2>/dev/null)" = "$(readlink -f -- "$TargetExe")" ]; then kill -KILL "$ParentPid" 2>/dev/null; fi
  sleep 0.5
fi
sleep 0.3
OldExe="${TargetExe}.old"
moved_aside=0
if [ -e "$TargetExe" ]; then
  i=0
  while [ "$i" -lt 15 ]; do
    if mv -f -T -- "$TargetExe" "$OldExe" 2>/dev/null; then
      moved_aside=1
      log "Executavel antigo movido para ${TargetExe}.old"
      break
    fi
    sleep 0.3
    i=$((i + 1))
  done
fi
NewExe="${TargetExe}.new"
moved=0
i=0
while [ "$i" -lt 15 ]; do
  rm -f -- "$NewExe" 2>/dev/null
  if err=$( { cat -- "$StagedExe" >"$NewExe" && sync -- "$NewExe" && chmod 0755 -- "$NewExe" && mv -f -T -- "$NewExe" "$TargetExe"; } 2>&1 ); then
    moved=1
    log "Novo binario movido para ${TargetExe}"
    break
  fi
  err=$(printf '%s' "$err" | tr '\n' ' ')
  log "Tentativa $((i + 1)) Move-Item falhou: ${err}"
  sleep 0.35
  i=$((i + 1))
done
if [ "$moved" -eq 0 ] && [ "$moved_aside" -eq 1 ]; then
  if mv -f -T -- "$OldExe" "$TargetExe" 2>/dev/null; then
    log "Executavel antigo restaurado em ${TargetExe}"
  fi
fi
rm -f -- "$StagedExe" 2>/dev/null
[ -d "$NewExe" ] || rm -f -- "$NewExe" 2>/dev/null
if [ "$moved" -eq 1 ] && [ -e "$TargetExe" ]; then
  log "Reiniciando ${TargetExe}"
  "$TargetExe" </dev/null >/dev/null 2>&1 &
  rm -f -- "$OldExe" 2>/dev/null
else
  log "FALHA: Nao foi possivel substituir ou localizar ${TargetExe}"
fi
