$errFile = 'C:\Temp\pex''o‘‘l’’a‚‚n‛‛\pexolan-service-install.err'
$exe = 'C:\Apps\pex''o‘‘l’’a‚‚n‛‛\pexolan.exe'
$binPath = '"' + $exe + '" --service'
sc.exe stop PexolanService | Out-Null
sc.exe delete PexolanService | Out-Null
for ($i = 0; $i -lt 15; $i++) {
$q = sc.exe query PexolanService 2>&1
if ($LASTEXITCODE -ne 0) { break }
Start-Sleep -Milliseconds 200
}
$createOut = sc.exe create PexolanService binPath= $binPath start= auto obj= LocalSystem DisplayName= "Pexolan Remote Access Service" 2>&1
if ($LASTEXITCODE -ne 0) {
"sc create falhou ($LASTEXITCODE): $createOut" | Out-File -FilePath $errFile -Encoding utf8
exit $LASTEXITCODE
}
sc.exe description PexolanService "Serviço de acesso remoto Pexolan com suporte a tela de login (Winlogon) e UAC." | Out-Null
$startOut = sc.exe start PexolanService 2>&1
$startCode = $LASTEXITCODE
if ($startCode -ne 0 -and $startCode -ne 1056) {
$qex = sc.exe queryex PexolanService 2>&1
"sc start falhou ($startCode): $startOut`n$qex" | Out-File -FilePath $errFile -Encoding utf8
exit $startCode
}
exit 0
