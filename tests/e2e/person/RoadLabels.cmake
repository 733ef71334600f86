# Read by CTest once the person roads are discovered (PERSON_ROADS): every road is a UI and an
# end-to-end test; those that take over about 30 s in the sanitizers' build are slow as well.
set(slow_roads
  PersonInAppTest.InstallsTheSuiteThenTheProductThroughTheAppAndLaunchesIt
  PersonDownloadTest.DownloadedInstallEndsWithTheDesktopAppStartedForTheUser
  PersonSignedInTest.SecondRunOfTheSignedInUserShowsNoSignInPage
  PersonLogCollectionTest.QuitWithConsentCollectsTheLogsAsTheUser)
foreach(road IN LISTS PERSON_ROADS)
  list(FIND slow_roads "${road}" at)
  if(at EQUAL -1)
    set_tests_properties("${road}" PROPERTIES LABELS "ui;e2e")
  else()
    set_tests_properties("${road}" PROPERTIES LABELS "ui;e2e;slow")
  endif()
endforeach()
