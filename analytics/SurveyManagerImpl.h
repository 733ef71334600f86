#pragma once

// The survey: the questionnaire fetched from the content service and handed to the page, the
// answers the page reports posted back once, every step reported as an ingest event. The
// answers themselves never go into an event.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ContentServiceRequests.h"
#include "ContentServices.h"
#include "HTTPConnector.h"

enum SurveyState : int32_t {
  kSurveyIdle = 0,
  kSurveyFetching = 1,
  kSurveyFailed = 2,
  kSurveyFetched = 3,
  kSurveyAllAnswered = 4,
};

class SurveyManagerImpl : public SurveyManager {
 public:
  explicit SurveyManagerImpl(std::unique_ptr<ContentServiceSource> source);
  // Waits for requests under way; their replies are then dropped.
  ~SurveyManagerImpl() override;

  void startSurveyWorkflow() override;
  bool isSurveyNotFetched() override;
  // Posts the page's answers once per process, whenever they are present and valid: an
  // earlier call without them, or the page's all-answered message, does not use up the post.
  void sendSurveyData() override;
  void handleSurveyRendered(const std::string& data) override;
  void handleSurveyAction(const std::string& data) override;
  void setSurveyState(int32_t state) override;

  int32_t state() const;
  std::string surveyData() const;

  std::string getContentServiceHost() const;

  // The replies (the connector's result and body), on the connectors' worker threads.
  void onSurveyResponse(int32_t status, const std::string& body);
  void onAnswersResponse(int32_t status, const std::string& body);

 private:
  void fetchSurvey();
  static void onSurveyReply(int32_t status, const quenta::HTTPParameterMap& headers,
                            const std::string& body, void* userData);
  static void onAnswersReply(int32_t status, const quenta::HTTPParameterMap& headers,
                             const std::string& body, void* userData);
  void handleSurveyFetchFailure(int32_t code, const std::string& body);
  // False with the parser's messages when the text is not JSON.
  static bool validateSurveyData(const std::string& text, std::string* errors);
  void postSurveyAnswers(const std::string& answers);
  void sendEvent(const std::string& subcategory, const std::string& type,
                 const std::string& subtype, const std::string& value,
                 const std::map<std::string, std::string>& params);
  std::string elapsed() const;

  std::unique_ptr<ContentServiceSource> source_;
  mutable std::mutex mutex_;  // state_, surveyData_
  int32_t state_ = kSurveyIdle;
  std::string surveyData_;
  std::atomic<int64_t> requestStartMs_{0};
  // Set when a POST of valid answers starts; cleared again only when it could not start.
  std::atomic<bool> answersPosted_{false};
  // Last: their destructors wait for the workers before the fields above go.
  quenta::HTTPConnector surveyConnector_;
  quenta::HTTPConnector answersConnector_;
};
