# Precompiled headers: the heavy headers (nlohmann/json, Qt, QCoro, GoogleTest) are parsed
# once per group of targets instead of once per source file. Each group is compiled once, in
# a host target of its own, and every target of the group reuses it: the targets of a group
# share the compile settings that a precompiled header depends on (orvane_settings; the Qt
# modules' *_LIB macros matter only to QtTest, which only the window's tests include).
# The fuzz build goes without: clang refuses a header precompiled with other sanitizer flags.
option(ORVANE_PCH "Precompile the heavy headers" ON)
if(ORVANE_FUZZ)
  set(ORVANE_PCH OFF)
endif()

set(orvane_pch_headers_value
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional> <stdexcept>
  <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp>
  <QByteArray> <QDateTime> <QRegularExpression> <QString> <QStringList> <QTimeZone>)
set(orvane_pch_headers_service ${orvane_pch_headers_value}
  <coroutine> <deque>
  <QCoreApplication> <QDebug> <QDir> <QFile> <QFileInfo> <QObject> <QPointer> <QTimer>
  <QtConcurrent/QtConcurrentRun> <QCoroTask> <QCoroFuture>)
set(orvane_pch_headers_test ${orvane_pch_headers_service} <QTemporaryDir> <gtest/gtest.h> <gmock/gmock.h>)
set(orvane_pch_headers_ui ${orvane_pch_headers_service}
  <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPushButton> <QVBoxLayout> <QWidget>)
set(orvane_pch_headers_ui_test ${orvane_pch_headers_ui} <QTemporaryDir> <QTest> <gtest/gtest.h> <gmock/gmock.h>)

# orvane_pch_group(GROUP LIBS ...): the host target that compiles the group's header once.
function(orvane_pch_group group)
  if(NOT ORVANE_PCH)
    return()
  endif()
  set(host orvane_pch_${group})
  add_library(${host} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  set_target_properties(${host} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${host} PRIVATE orvane_settings ${ARGN})
  target_precompile_headers(${host} PRIVATE ${orvane_pch_headers_${group}})
endfunction()

# orvane_use_pch(TARGET GROUP): the target's sources start from the group's header.
function(orvane_use_pch target group)
  if(ORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM orvane_pch_${group})
  endif()
endfunction()
