param([int]$ParentPid, [string]$TargetExe, [string]$StagedExe)
$LogPath = 'C:\Users\Ana\AppData\Local\Temp\pexolan-updater.log'
function Write-UpdaterLog([string]$Message) { try { Add-Content -LiteralPath $LogPath -Value ("[PS " + (Get-Date -Format 'HH:mm:ss') + "] " + $Message) -Encoding UTF8 -ErrorAction Stop } catch {} }
Write-UpdaterLog "Aguardando PID ${ParentPid} encerrar..."
$waited = 0
while ((Get-Process -Id $ParentPid -ErrorAction SilentlyContinue) -and $waited -lt 10000) { Start-Sleep -Milliseconds 200; $waited += 200 }
$parent = Get-Process -Id $ParentPid -ErrorAction SilentlyContinue
if ($parent) {
  Write-UpdaterLog "PID ${ParentPid} ainda ativo apos 10s; executando taskkill /F"
  if ($parent.Path -eq $TargetExe) { cmd /c "taskkill /F /PID $ParentPid" > $null 2>&1 }
  Start-Sleep -Milliseconds 500
}
Start-Sleep -Milliseconds 300
$oldExe = "${TargetExe}.old"
$movedAside = $false
if (Test-Path -LiteralPath $TargetExe) {
  for ($i = 0; $i -lt 15; $i++) {
    try {
      Move-Item -LiteralPath $TargetExe -Destination $oldExe -Force -ErrorAction Stop
      $movedAside = $true
      Write-UpdaterLog "Executavel antigo movido para ${TargetExe}.old"
      break
    } catch {
      Start-Sleep -Milliseconds 300
    }
  }
}
$newExe = "${TargetExe}.new"
$moved = $false
for ($i = 0; $i -lt 15; $i++) {
  try {
    Copy-Item -LiteralPath $StagedExe -Destination $newExe -Force -ErrorAction Stop
    $stream = [System.IO.File]::Open($newExe, 'Open', 'ReadWrite')
    try { $stream.Flush($true) } finally { $stream.Close() }
    Move-Item -LiteralPath $newExe -Destination $TargetExe -Force -ErrorAction Stop
    $moved = $true
    Write-UpdaterLog "Novo binario movido para ${TargetExe}"
    break
  } catch {
    Write-UpdaterLog "Tentativa $($i + 1) Move-Item falhou: $($_.Exception.Message)"
    Start-Sleep -Milliseconds 350
  }
}
if (-not $moved -and $movedAside) {
  try {
    Move-Item -LiteralPath $oldExe -Destination $TargetExe -Force -ErrorAction Stop
    Write-UpdaterLog "Executavel antigo restaurado em ${TargetExe}"
  } catch {}
}
Remove-Item -LiteralPath $StagedExe -Force -ErrorAction SilentlyContinue
if (Test-Path -LiteralPath $newExe -PathType Leaf) { Remove-Item -LiteralPath $newExe -Force -ErrorAction SilentlyContinue }
if ($moved -and (Test-Path -LiteralPath $TargetExe)) {
  Write-UpdaterLog "Reiniciando ${TargetExe}"
  try {
    Start-Process -FilePath $TargetExe -ErrorAction Stop
    Remove-Item -LiteralPath $oldExe -Force -ErrorAction SilentlyContinue
  } catch {}
} else {
  Write-UpdaterLog "FALHA: Nao foi possivel substituir ou localizar ${TargetExe}"
}
