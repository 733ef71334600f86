// Survey questions and onboarding cards served by the content service.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var survey = null;
  var screenBeforeSurvey = '';
  var cards = [];
  var cardAt = 0;

  function element(id) {
    return document.getElementById(id);
  }

  // The content managers wrap each reply as {"data": reply, "error": "false"}, or
  // {"data": {}, "error": "true"} when the service failed. Bare content is taken as it is.
  function unwrap(data) {
    var value = page.parseObject(data);
    if (value && typeof value.error === 'string' && Object.prototype.hasOwnProperty.call(value, 'data')) {
      if (value.error !== 'false') return {failed: true, content: null};
      var inner = value.data !== null && typeof value.data === 'object' && !Array.isArray(value.data) ? value.data : null;
      return {failed: false, content: inner};
    }
    return {failed: false, content: value};
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function validQuestion(question) {
    return question !== null && typeof question === 'object' && typeof question.text === 'string' &&
        Array.isArray(question.answers);
  }

  function surveyEvent(name, type, value) {
    page.sendJson(name, {type: type, intentCategory: survey ? survey.intentCategory : '', data: value});
  }

  // The person's answers as the service takes them; empty when every question was skipped.
  function answersText() {
    var given = survey.questions.filter(function (question) {
      return Object.prototype.hasOwnProperty.call(survey.answers, question.id);
    }).map(function (question) {
      return {questionId: question.id, answer: survey.answers[question.id]};
    });
    if (given.length === 0) return '';
    return JSON.stringify({intentCategory: survey.intentCategory, answers: given});
  }

  function renderSummary(report) {
    page.showId('survey-ask', false);
    page.showId('survey-done', true);
    page.setText('survey-summary', survey ? survey.summary : '');
    // The summary carries the answers: the installer posts them from this message.
    if (report) surveyEvent('surveyRendered', 'summary', survey ? answersText() : '');
  }

  function renderQuestion() {
    var question = survey.questions[survey.at];
    page.showId('survey-done', false);
    page.showId('survey-ask', true);
    page.setText('survey-step', page.fill(page.t('vli.survey.step'),
                                          {0: String(survey.at + 1), 1: String(survey.questions.length)}));
    page.setText('survey-question', question.text);
    var answers = element('survey-answers');
    clear(answers);
    question.answers.forEach(function (answer, index) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'choice';
      button.dataset.answer = String(index);
      button.textContent = page.textOf(answer);
      answers.appendChild(button);
    });
    page.showId('survey-back', survey.at > 0);
    surveyEvent('surveyRendered', 'question', question.id);
  }

  function advance() {
    survey.at += 1;
    if (survey.at < survey.questions.length) {
      renderQuestion();
      return;
    }
    page.send('surveyAllQuestionsAnswered', '');
    renderSummary(true);
  }

  page.loadSurvey = function (data) {
    var reply = unwrap(data);
    // The survey is a side offer: a service failure keeps whatever screen the install shows.
    if (reply.failed) return;
    var content = reply.content;
    var questions = content && Array.isArray(content.questions) ? content.questions.filter(validQuestion) : [];
    if (page.screen() !== 'survey') screenBeforeSurvey = page.screen();
    page.showScreen('survey');
    if (!content || questions.length === 0) {
      survey = null;
      renderSummary(false);
      return;
    }
    survey = {
      intentCategory: page.textOf(content.intentCategory),
      summary: page.textOf(content.summary),
      questions: questions.map(function (question) {
        return {id: page.textOf(question.id), text: question.text, answers: question.answers};
      }),
      at: 0,
      answers: {}
    };
    renderQuestion();
  };

  page.listen(element('survey-answers'), 'click', function (event) {
    var button = event.target.closest ? event.target.closest('button[data-answer]') : null;
    if (!button || !survey) return;
    var question = survey.questions[survey.at];
    var answer = page.textOf(question.answers[Number(button.dataset.answer)]);
    survey.answers[question.id] = answer;
    surveyEvent('surveyAction', 'Answered', question.id + ':' + answer);
    advance();
  });
  page.listen(element('survey-skip'), 'click', function () {
    if (!survey) return;
    var question = survey.questions[survey.at];
    delete survey.answers[question.id];
    surveyEvent('surveyAction', 'Skipped', question.id);
    advance();
  });
  page.listen(element('survey-back'), 'click', function () {
    if (!survey || survey.at === 0) return;
    // The question the person leaves is the one the event is about.
    surveyEvent('surveyAction', 'back', survey.questions[survey.at].id);
    survey.at -= 1;
    renderQuestion();
  });
  page.listen(element('survey-summary-continue'), 'click', function () {
    // Back to what the survey covered (the install's progress); an in-app installer's onboarding
    // may take the screen next.
    if (page.screen() === 'survey' && screenBeforeSurvey) page.showScreen(screenBeforeSurvey);
    page.send('summaryContinueClicked', '');
  });

  function renderCard() {
    var card = cards[cardAt];
    var last = cardAt === cards.length - 1;
    page.setText('onboarding-step', page.fill(page.t('vli.onboarding.step'),
                                              {0: String(cardAt + 1), 1: String(cards.length)}));
    page.setText('onboarding-title', card.title);
    page.setText('onboarding-text', card.text);
    page.showId('onboarding-prev', cardAt > 0);
    page.showId('onboarding-next', true);
    page.setText('onboarding-next', page.t(last ? 'vli.onboarding.done' : 'vli.onboarding.next'));
    page.sendJson('onboardingRendered', {
      type: 'render', screen: 'onboarding', card: card.id, value: '', sequence: String(cardAt + 1),
      errorCode: '', errorType: '', errorDesc: '', view_type: 'card'
    });
  }

  function cardAction(subType) {
    page.sendJson('onboardingAction', {
      context_guid: '', type: 'click', subType: subType, value: cards[cardAt].id,
      sequence: String(cardAt + 1), count: String(cards.length)
    });
  }

  page.loadOnboarding = function (data) {
    var content = unwrap(data).content;
    var list = content && Array.isArray(content.cards) ? content.cards : [];
    cards = list.filter(function (card) {
      return card !== null && typeof card === 'object';
    }).map(function (card) {
      return {id: page.textOf(card.id), title: page.textOf(card.title), text: page.textOf(card.text)};
    });
    cardAt = 0;
    page.showScreen('onboarding');
    page.showId('onboarding-card', cards.length > 0);
    page.showId('onboarding-empty', cards.length === 0);
    if (cards.length > 0) renderCard();
  };

  page.listen(element('onboarding-next'), 'click', function () {
    if (cards.length === 0) return;
    if (cardAt === cards.length - 1) {
      cardAction('done');
      page.showId('onboarding-next', false);
      page.showId('onboarding-prev', false);
      page.setText('onboarding-step', '');
      page.setText('onboarding-title', page.t('vli.onboarding.finished'));
      page.setText('onboarding-text', '');
      return;
    }
    cardAction('next');
    cardAt += 1;
    renderCard();
  });
  page.listen(element('onboarding-prev'), 'click', function () {
    if (cards.length === 0 || cardAt === 0) return;
    cardAction('prev');
    cardAt -= 1;
    renderCard();
  });
})();
