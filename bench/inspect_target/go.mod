module inspecttarget

go 1.19
