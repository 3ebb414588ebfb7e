sc.exe stop PexolanService | Out-Null
sc.exe delete PexolanService | Out-Null
exit 0
