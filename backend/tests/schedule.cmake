# Read by ctest once a folder's tests are known (each test folder adds it to
# its TEST_INCLUDE_FILES after its own): the GoogleTest cases that take long,
# with the slots that each takes (1 for a case that mostly waits; see
# CMakeLists.txt) and about how many seconds it takes, so that the longest
# start first. A name that is not one of the folder's tests changes nothing.
set(ravlin_long_cases
  # slots seconds name
  "1 20 BackupServiceTest.ABusThatNeverFinishesItsHandshakeLeavesNothingBehind"
  "1 14 PageTest.ARefusalOrAnOutcomeHoldsWhatComesAfterItUntilItCanHaveBeenHeard"
  "1 11 Services/ServiceFailureTest.TheWindowStaysResponsiveAndDeletionsWork/silent  # GetParam() = silent"
  "1 10 PageTest.TheShellSaysRefusalsStepsAndOutcomesOnceButNotTheRunningTime"
  "1 10 KitTest.TheSecondStepWaitsWhileTheServiceIsAtWork"
  "1 6 KitTest.WithoutAWholeAnswerOfTheServiceNothingOrAllButTheOldestIsDeleted"
  "1 5 BackupServiceTest.GivesTheServicesBackupsPropertiesAndTheDescriptionsAsked"
  "1 5 BackupServiceTest.ASilentServiceIsGivenUpOnAtTheFirstCalls"
  "1 5 PageTest.AWaitForTheServiceIsSaidAndTimedFromItsStart"
  "1 4 ShellTest.TheWindowKeepsRunningWhileACommandWaits"
  "2 4 RemovalTest.EachStepShowsAndTheOutcomeNamesWhatWasNotDone"
  "3 6 ServiceWindowTest.OneOldBackupHidesNoOtherDescription"
  "3 5 BackupServiceTest.DescribesAnyNumberOfBackups"
  "3 4 KitTest.AFinishActsOnlyOnWhatTheSystemSaysIsLeft"
  "3 3 SweepTest.AFailingOrLyingDfShowsNoSpace")
foreach(ravlin_case IN LISTS ravlin_long_cases)
  string(REGEX MATCH "^([0-9]+) ([0-9]+) (.+)$" ravlin_parts "${ravlin_case}")
  set_tests_properties("${CMAKE_MATCH_3}" PROPERTIES PROCESSORS ${CMAKE_MATCH_1} COST ${CMAKE_MATCH_2})
endforeach()
