# Read by CTest once the person roads are discovered (PERSON_ROADS): every road is a UI and an
# end-to-end test; those that take over about 30 s in the sanitizers' build are slow as well.
# With no test times recorded yet (a clean clone) the roads start before the short tests, which
# then fill the cores beside them: left to the end, one road ran at a time with a core idle.
set(slow_roads
  PersonInAppTest.InstallsTheSuiteThenTheProductThroughTheAppAndLaunchesIt
  PersonDownloadTest.DownloadedInstallEndsWithTheDesktopAppStartedForTheUser
  PersonSignedInTest.SecondRunOfTheSignedInUserShowsNoSignInPage
  PersonLogCollectionTest.QuitWithConsentCollectsTheLogsAsTheUser)
foreach(road IN LISTS PERSON_ROADS)
  list(FIND slow_roads "${road}" at)
  if(at EQUAL -1)
    set_tests_properties("${road}" PROPERTIES LABELS "ui;e2e" COST 30)
  else()
    set_tests_properties("${road}" PROPERTIES LABELS "ui;e2e;slow" COST 60)
  endif()
endforeach()
