# cmake -D... -P AssembleDemoEsd.cmake: lays out the demo ESD folder from what the build made.
#
#   <ESD>/Install.app/                   copy of the built bundle, with Resources/config.xml,
#                                        platform.json and publisher.pem; its executable signed
#   <ESD>/packages/ApplicationInfo.xml   the desktop app's package set
#   <ESD>/packages/Velmora*.zip          the payloads that make up Velmora.app
#   <ESD>/packages/Zorvo*.zip            the suite's common programs (Install Helper, desktop
#                                        service, messaging library, Setup tool), each signed
#   <ESD>/products/                      products.xml and one driver XML per product, which the
#                                        installer hands to the Setup tool
#   <ESD>/resources/ZorvoBRENK.dylib     the install engine and its signature (when it is built)
#
# The folder is made anew each time; the demo root is created when missing and otherwise left
# alone.
foreach(var ESD BUNDLE KEYS ROOT WORK TEMPLATES VELMORA_APP ZIP_TOOL CODESIGN HDIUTIL APP_VERSION
            SERVICES INSTALL_HELPER DESKTOP_SERVICE MESSAGING SETUP)
  if(NOT ${var})
    message(FATAL_ERROR "AssembleDemoEsd: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}")
  endif()
endfunction()

function(sign path)
  run("${CODESIGN}" --anchor "${KEYS}/ca.pem" --sign "${KEYS}/leaf.key" --cert "${KEYS}/leaf.pem"
      --chain "${KEYS}/intermediate.pem" -- "${path}")
endfunction()

file(REMOVE_RECURSE "${ESD}" "${WORK}")
file(MAKE_DIRECTORY "${ESD}/packages" "${WORK}")

# The bundle, without signatures or settings of the build's own copy.
set(app "${ESD}/Install.app")
file(COPY "${BUNDLE}/" DESTINATION "${app}"
     PATTERN "*.p7s" EXCLUDE
     PATTERN "platform.json" EXCLUDE)
set(resources "${app}/Contents/Resources")
file(MAKE_DIRECTORY "${resources}")

set(VELMORA_DEMO_APP_VERSION "${APP_VERSION}")
set(VELMORA_DEMO_SERVICES "${SERVICES}")
set(VELMORA_DEMO_ROOT "${ROOT}")
set(VELMORA_DEMO_HDIUTIL "${HDIUTIL}")
set(VELMORA_DEMO_CODESIGN "${CODESIGN}")
set(VELMORA_DEMO_JSRUNNER "${app}/Contents/MacOS/jsrunner")
set(VELMORA_DEMO_PUBLISHER_CERT "${resources}/publisher.pem")
configure_file("${TEMPLATES}/config.xml.in" "${resources}/config.xml" @ONLY)
configure_file("${TEMPLATES}/platform.json.in" "${resources}/platform.json" @ONLY)
configure_file("${KEYS}/ca.pem" "${resources}/publisher.pem" COPYONLY)

# The desktop app's payloads: its executable in one archive, its Info.plist in another, both
# unpacked into the same folder.
set(core "${WORK}/core/Velmora.app/Contents/MacOS")
file(MAKE_DIRECTORY "${core}")
file(COPY "${VELMORA_APP}" DESTINATION "${core}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
get_filename_component(appName "${VELMORA_APP}" NAME)
if(NOT appName STREQUAL "Velmora")
  file(RENAME "${core}/${appName}" "${core}/Velmora")
endif()
file(MAKE_DIRECTORY "${WORK}/resources/Velmora.app/Contents/Resources")
configure_file("${TEMPLATES}/Velmora-Info.plist.in"
               "${WORK}/resources/Velmora.app/Contents/Info.plist" @ONLY)
# The app finds its user's messaging hub through the settings beside it.
configure_file("${resources}/platform.json"
               "${WORK}/resources/Velmora.app/Contents/Resources/platform.json" COPYONLY)
run("${ZIP_TOOL}" "${ESD}/packages/VelmoraCore.zip" "${WORK}/core")
run("${ZIP_TOOL}" "${ESD}/packages/VelmoraResources.zip" "${WORK}/resources")
file(SIZE "${ESD}/packages/VelmoraCore.zip" VELMORA_DEMO_CORE_SIZE)
file(SIZE "${ESD}/packages/VelmoraResources.zip" VELMORA_DEMO_RESOURCES_SIZE)

# The suite's common programs, each in the folder below the desktop common folder where the
# installer looks for it, signed. The Install Helper runs under the settings the installer hands
# it; the service and the library read theirs beside them.
function(stage_program source destination)
  get_filename_component(folder "${destination}" DIRECTORY)
  get_filename_component(name "${destination}" NAME)
  get_filename_component(sourceName "${source}" NAME)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY "${source}" DESTINATION "${folder}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  if(NOT sourceName STREQUAL name)
    file(RENAME "${folder}/${sourceName}" "${destination}")
  endif()
  sign("${destination}")
endfunction()

stage_program("${INSTALL_HELPER}" "${WORK}/helper/Zorvo Installer")
set(service "${WORK}/service/Zorvo Desktop Service.app/Contents")
stage_program("${DESKTOP_SERVICE}" "${service}/MacOS/Zorvo Desktop Service")
configure_file("${resources}/platform.json" "${service}/Resources/platform.json" COPYONLY)
stage_program("${MESSAGING}" "${WORK}/messaging/SkelmWrapper.dylib")
configure_file("${resources}/platform.json" "${WORK}/messaging/platform.json" COPYONLY)
# The Setup tool gets its settings from the installer that runs it.
stage_program("${SETUP}" "${WORK}/setup/Setup")
run("${ZIP_TOOL}" "${ESD}/packages/ZorvoInstallHelper.zip" "${WORK}/helper")
run("${ZIP_TOOL}" "${ESD}/packages/ZorvoDesktopService.zip" "${WORK}/service")
run("${ZIP_TOOL}" "${ESD}/packages/ZorvoMessaging.zip" "${WORK}/messaging")
run("${ZIP_TOOL}" "${ESD}/packages/ZorvoSetup.zip" "${WORK}/setup")
file(SIZE "${ESD}/packages/ZorvoInstallHelper.zip" VELMORA_DEMO_INSTALL_HELPER_SIZE)
file(SIZE "${ESD}/packages/ZorvoDesktopService.zip" VELMORA_DEMO_DESKTOP_SERVICE_SIZE)
file(SIZE "${ESD}/packages/ZorvoMessaging.zip" VELMORA_DEMO_MESSAGING_SIZE)
file(SIZE "${ESD}/packages/ZorvoSetup.zip" VELMORA_DEMO_SETUP_SIZE)
configure_file("${TEMPLATES}/ApplicationInfo.xml.in" "${ESD}/packages/ApplicationInfo.xml" @ONLY)

# The products beside the installer bundle, where pre-initialisation looks for them.
file(COPY "${TEMPLATES}/products/" DESTINATION "${ESD}/products"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)

if(ENGINE)
  file(MAKE_DIRECTORY "${ESD}/resources")
  configure_file("${ENGINE}" "${ESD}/resources/ZorvoBRENK.dylib" COPYONLY)
  sign("${ESD}/resources/ZorvoBRENK.dylib")
else()
  message(STATUS "Demo ESD: no install engine built; resources/ left out")
endif()

sign("${app}")
# The privileged helper tool inside the bundle carries its own signature.
set(helper "${app}/Contents/Library/LaunchServices/com.zorvo.zvl.installer.v2")
if(EXISTS "${helper}")
  sign("${helper}")
endif()

if(NOT EXISTS "${ROOT}")
  file(MAKE_DIRECTORY "${ROOT}")
endif()
file(REMOVE_RECURSE "${WORK}")
