// The call browser: a thin client of the program's JSON API under /api/.
// It logs in, searches the call index, plays calls through an <audio>
// element with the waveform above it, shows the channels live from the event
// stream and, for admins, the audit trail. Every text from the server goes
// into the page as text, never as markup; the page runs under a
// Content-Security-Policy of 'self' only, so there is no inline script or
// style anywhere.
'use strict';

const kPage = 100;             // calls or audit entries a page
const kPeakBuckets = 800;      // waveform resolution asked of the server
const kRoles = ['listener', 'operator', 'admin'];
const kRoleNames = { listener: 'слушатель', operator: 'оператор', admin: 'администратор' };
const kStateNames = {
  idle: 'Ожидание',
  recording: 'Запись',
  error: 'Ошибка',
  lost: 'Нет устройства',
};
const kCallStates = {
  deleted_short: 'Удалена как слишком короткая',
  deleted_retention: 'Удалена по сроку хранения',
  missing: 'Файла нет на диске',
};
const kDeviceHint = 'Ошибка инициализации устройства. Возможно устройтва нет в системе.';

const $ = id => document.getElementById(id);

const session = { user: '', role: '', csrf: '' };
const calls = {
  rows: [],            // the page shown, newest first
  offset: 0,
  more: false,         // there is an older page
  selected: new Set(), // ids
  anchor: 0,           // id where a shift-click range starts
  currentId: 0,
  serial: 0,           // answers to an older search are dropped
  newWhileAway: 0,     // calls finished while an older page was shown
};
const player = { call: null, queue: [], peaks: null, seeking: false, frame: 0 };
const audit = { offset: 0, more: false, serial: 0 };
let events = null;
let filterTimer = 0;
let callTimer = 0;
let channelNames = [];
const channelPanels = new Map();

// ------------------------------------------------------------------ helpers

class THttpError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

async function ReplyText(reply) {
  const text = await reply.text().catch(() => '');
  try {
    const json = JSON.parse(text);
    if (json && typeof json.error === 'string')
      return json.error;
  } catch (_) {
    // not JSON: the text itself
  }
  return text.trim() || `${reply.status} ${reply.statusText}`;
}

// One request to the API. State-changing ones carry the session's CSRF
// token; a 401 anywhere but at the door means the session is gone.
async function Api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin', cache: 'no-store' };
  if (method !== 'GET')
    init.headers['X-CSRF-Token'] = session.csrf;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const reply = await fetch(path, init);
  if (!reply.ok) {
    const error = new THttpError(reply.status, await ReplyText(reply));
    if (reply.status === 401 && path !== '/api/login' && path !== '/api/session')
      LoggedOut('Сеанс завершён; войдите снова');
    throw error;
  }
  const type = reply.headers.get('Content-Type') || '';
  return type.includes('json') ? reply.json() : null;
}

function Can(role) {
  return kRoles.indexOf(session.role) >= kRoles.indexOf(role);
}

// "1:05", "1:02:03".
function Duration(seconds) {
  const total = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor(total / 60) % 60;
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function Pad(n) {
  return String(n).padStart(2, '0');
}

function LocalTime(utcSeconds) {
  const t = new Date(utcSeconds * 1000);
  return `${t.getFullYear()}-${Pad(t.getMonth() + 1)}-${Pad(t.getDate())} ` +
         `${Pad(t.getHours())}:${Pad(t.getMinutes())}:${Pad(t.getSeconds())}`;
}

// A datetime-local value ("2026-12-13T08:40") as the API takes it.
function QueryTime(value) {
  return value ? value.slice(0, 16).replace('T', ' ') : '';
}

function Element(tag, className, text) {
  const element = document.createElement(tag);
  if (className)
    element.className = className;
  if (text !== undefined)
    element.textContent = text;
  return element;
}

function FileName(path) {
  return String(path || '').split('/').pop() || 'запись';
}

function ShowStatus(text) {
  const status = $('status');
  status.classList.remove('error');
  status.textContent = text;
}

function ShowError(text) {
  const status = $('status');
  status.classList.add('error');
  status.textContent = text;
}

function ErrorText(error) {
  if (error instanceof THttpError && error.status === 403)
    return 'Недостаточно прав';
  return error.message || String(error);
}

// ------------------------------------------------------------------ session

function ShowView(name) {
  const loggedIn = name !== 'login';
  $('top').hidden = !loggedIn;
  $('login-view').hidden = name !== 'login';
  $('calls-view').hidden = name !== 'calls';
  $('audit-view').hidden = name !== 'audit';
  $('users-view').hidden = name !== 'users';
  $('nav-calls').toggleAttribute('aria-current', name === 'calls');
  $('nav-audit').toggleAttribute('aria-current', name === 'audit');
  $('nav-users').toggleAttribute('aria-current', name === 'users');
  const titles = { calls: 'Записи', audit: 'Журнал', users: 'Пользователи', login: 'Вход' };
  document.title = `Kestrova — ${titles[name]}`;
}

function Route() {
  if (!session.user) {
    ShowView('login');
    return;
  }
  if (location.hash === '#audit' && Can('admin')) {
    ShowView('audit');
    RefreshAudit();
  } else if (location.hash === '#users' && Can('admin')) {
    ShowView('users');
    RefreshUsers();
  } else {
    ShowView('calls');
  }
}

function LoggedIn(answer) {
  session.user = answer.user;
  session.role = answer.role;
  session.csrf = answer.csrf;
  $('who').textContent = `${answer.user} (${kRoleNames[answer.role] || answer.role})`;
  for (const button of document.querySelectorAll('.operator'))
    button.hidden = !Can('operator');
  $('nav-audit').hidden = !Can('admin');
  $('nav-users').hidden = !Can('admin');
  $('login-error').textContent = '';
  $('login-password').value = '';
  Route();
  Listen();
  LoadChannels();
  calls.offset = 0;
  RefreshCalls();
}

// Back to the login form: the stream closed, the player stopped, nothing of
// the last user's left on the page.
function LoggedOut(message) {
  if (events) {
    events.close();
    events = null;
  }
  session.user = session.role = session.csrf = '';
  StopPlayer();
  calls.rows = [];
  calls.selected.clear();
  calls.currentId = 0;
  ++calls.serial;
  $('calls-body').replaceChildren();
  $('audit-body').replaceChildren();
  $('users-body').replaceChildren();
  $('channels').replaceChildren();
  channelPanels.clear();
  // The next user starts from an empty filter.
  $('filter').reset();
  $('audit-filter').reset();
  calls.offset = 0;
  audit.offset = 0;
  ShowStatus('');
  $('login-error').textContent = message || '';
  ShowView('login');
  $('login-user').focus();
}

async function Login(event) {
  event.preventDefault();
  const button = $('login-submit');
  button.disabled = true;
  $('login-error').textContent = '';
  try {
    const answer = await Api('POST', '/api/login',
                             { user: $('login-user').value, password: $('login-password').value });
    LoggedIn(answer);
  } catch (error) {
    $('login-password').value = '';
    const status = error instanceof THttpError ? error.status : 0;
    $('login-error').textContent =
      status === 401 ? 'Неверное имя пользователя или пароль'
      : status === 429 ? 'Слишком много неудачных попыток входа; попробуйте позже'
      : `Не удалось войти: ${ErrorText(error)}`;
  } finally {
    button.disabled = false;
  }
}

async function Logout() {
  try {
    await Api('POST', '/api/logout');
  } catch (_) {
    // the session is dropped on this side either way
  }
  LoggedOut('');
}

// ------------------------------------------------------------------ live channels

function Listen() {
  if (events)
    events.close();
  events = new EventSource('/api/events');
  events.addEventListener('channels', event => ShowChannels(JSON.parse(event.data)));
  events.addEventListener('call', event => CallFinished(JSON.parse(event.data)));
  events.addEventListener('error', () => {
    // The browser reconnects by itself after a dropped connection, but not
    // after an error status: then the session may be over.
    if (!events || events.readyState !== EventSource.CLOSED)
      return;
    const closed = events;
    setTimeout(async () => {
      if (events !== closed)
        return;
      try {
        await Api('GET', '/api/session');
        if (events === closed)
          Listen();
      } catch (_) {
        if (events === closed)
          LoggedOut('Сеанс завершён; войдите снова');
      }
    }, 2000);
  });
}

async function LoadChannels() {
  try {
    ShowChannels(await Api('GET', '/api/channels'));
  } catch (error) {
    if (session.user)
      ShowError(ErrorText(error));
  }
}

function Fraction(db) {
  return Number.isFinite(db) ? Math.min(1, Math.max(0, (db + 60) / 60)) : 0;
}

function ChannelPanel(name) {
  let panel = channelPanels.get(name);
  if (panel)
    return panel;
  const box = Element('div', 'channel');
  box.dataset.name = name;
  const head = Element('div', 'channel-head');
  const label = Element('span', 'channel-name', name);
  label.title = name;
  const stateText = Element('span', 'channel-state');
  head.append(label, stateText);
  const meter = Element('div', 'meter');
  const level = Element('div', 'meter-level');
  const threshold = Element('div', 'meter-threshold');
  meter.append(level, threshold);
  const foot = Element('div', 'channel-foot');
  const db = Element('span', 'channel-db');
  // VOX and REC are switches for operators and marks for the rest.
  const vox = Element('button', 'mark vox', 'VOX');
  vox.type = 'button';
  vox.title = 'Автоматическое включение записи по уровню сигнала';
  const rec = Element('button', 'mark rec', 'REC');
  rec.type = 'button';
  for (const [button, what] of [[vox, 'vox'], [rec, 'rec']]) {
    button.disabled = !Can('operator');
    button.addEventListener('click', () => Switch(name, what, button));
  }
  const alarms = Element('div', 'alarms');
  foot.append(db, vox, rec);
  box.append(head, meter, foot, alarms);
  panel = { box, stateText, level, threshold, db, vox, rec, alarms, switched: null };
  channelPanels.set(name, panel);
  return panel;
}

async function Switch(name, what, button) {
  const on = !button.classList.contains('on');
  button.disabled = true;
  try {
    const answer = await Api('POST', `/api/channels/${encodeURIComponent(name)}/${what}`, { on });
    const panel = channelPanels.get(name);
    if (panel && answer) {
      // The stream's next message or two may come from a snapshot taken
      // before the switch: the answer holds until the stream agrees.
      panel.switched = { vox: !!answer.vox, rec: !!answer.rec, until: Date.now() + 3000 };
      panel.vox.classList.toggle('on', !!answer.vox);
      panel.rec.classList.toggle('on', !!answer.rec);
    }
  } catch (error) {
    if (session.user)
      ShowError(`${name}: ${error instanceof THttpError && error.status === 409 ? kDeviceHint : ErrorText(error)}`);
  } finally {
    button.disabled = !Can('operator');
  }
}

function AlarmText(alarm) {
  if (typeof alarm === 'string')
    return alarm;
  if (alarm && typeof alarm === 'object')
    return String(alarm.text || alarm.message || alarm.name || alarm.kind || '');
  return String(alarm);
}

function ShowChannels(list) {
  if (!Array.isArray(list) || !session.user)
    return;
  const box = $('channels');
  const seen = new Set();
  const order = [];
  for (const channel of list) {
    const name = String(channel.name);
    seen.add(name);
    const panel = ChannelPanel(name);
    order.push(panel.box);
    const state = kStateNames[channel.state] ? channel.state : 'error';
    panel.box.className = `channel ${state}`;
    panel.stateText.textContent = kStateNames[state];
    panel.box.title = state === 'error' || state === 'lost' ? kDeviceHint : String(channel.device || '');
    // A channel without its device has no level to show.
    const level = state === 'error' || state === 'lost' ? NaN : channel.levelDb;
    panel.level.style.width = `${(Fraction(level) * 100).toFixed(1)}%`;
    panel.threshold.style.left = `calc(${(Fraction(channel.thresholdDb) * 100).toFixed(1)}% - 1px)`;
    panel.db.textContent = Number.isFinite(level) ? `${Math.round(level)} дБ` : '—';
    let marks = { vox: !!channel.vox, rec: !!channel.rec };
    if (panel.switched) {
      const agrees = panel.switched.vox === marks.vox && panel.switched.rec === marks.rec;
      if (agrees || Date.now() > panel.switched.until)
        panel.switched = null;
      else
        marks = panel.switched;
    }
    panel.vox.classList.toggle('on', marks.vox);
    panel.rec.classList.toggle('on', marks.rec);
    const alarms = Array.isArray(channel.alarms) ? channel.alarms.map(AlarmText).filter(Boolean) : [];
    const shown = Array.from(panel.alarms.children, child => child.textContent);
    if (shown.join('\n') !== alarms.join('\n'))
      panel.alarms.replaceChildren(...alarms.map(text => Element('span', 'alarm', text)));
  }
  for (const [name, panel] of channelPanels) {
    if (!seen.has(name)) {
      panel.box.remove();
      channelPanels.delete(name);
    }
  }
  // Reordered only when the order changed, so that a hover stays put.
  if (order.some((element, i) => box.children[i] !== element) || box.children.length !== order.length)
    box.replaceChildren(...order);
  ShowChannelFilter(list.map(channel => String(channel.name)));
}

// The channel boxes of the filter follow the configured channels; what is
// ticked stays ticked.
function ShowChannelFilter(names) {
  if (names.join('\n') === channelNames.join('\n'))
    return;
  channelNames = names;
  const ticked = new Set(CheckedChannels());
  const box = $('filter-channels');
  box.replaceChildren(...names.map(name => {
    const label = Element('label');
    const check = Element('input');
    check.type = 'checkbox';
    check.value = name;
    check.checked = ticked.has(name);
    label.append(check, document.createTextNode(` ${name}`));
    return label;
  }));
}

function CheckedChannels() {
  return Array.from($('filter-channels').querySelectorAll('input:checked'), check => check.value);
}

// A call finished and is in the index: on the newest page the list is asked
// again, so that it stands at the top where the filter lets it in.
function CallFinished(call) {
  if (!call || !session.user)
    return;
  if (calls.offset > 0) {
    ++calls.newWhileAway;
    ShowPaging();
    return;
  }
  clearTimeout(callTimer);
  callTimer = setTimeout(RefreshCalls, 200);
}

// ------------------------------------------------------------------ the calls

function CallQuery() {
  const query = new URLSearchParams();
  for (const name of CheckedChannels())
    query.append('channel', name);
  const from = QueryTime($('filter-from').value);
  const to = QueryTime($('filter-to').value);
  if (from)
    query.set('from', from);
  if (to)
    query.set('to', to);
  const min = Number($('filter-min').value);
  if (min > 0)
    query.set('min', String(min));
  const text = $('filter-text').value.trim();
  if (text)
    query.set('text', text);
  // One more than shown tells whether there is an older page.
  query.set('limit', String(kPage + 1));
  query.set('offset', String(calls.offset));
  return query;
}

async function RefreshCalls() {
  clearTimeout(filterTimer);
  const serial = ++calls.serial;
  let rows;
  try {
    rows = await Api('GET', `/api/calls?${CallQuery()}`);
  } catch (error) {
    if (serial === calls.serial && session.user)
      ShowError(`Ошибка базы записей: ${ErrorText(error)}`);
    return;
  }
  if (serial !== calls.serial || !session.user)
    return;
  if (!Array.isArray(rows))
    rows = [];
  calls.more = rows.length > kPage;
  calls.rows = rows.slice(0, kPage);
  if (calls.offset === 0)
    calls.newWhileAway = 0;
  ShowCalls();
}

function FilterChanged() {
  calls.offset = 0;
  clearTimeout(filterTimer);
  filterTimer = setTimeout(RefreshCalls, 250);
}

function CallById(id) {
  return calls.rows.find(call => call.id === id) || null;
}

function ShowCalls() {
  // The selection and the current call stay where they were.
  const present = new Set(calls.rows.map(call => call.id));
  for (const id of Array.from(calls.selected))
    if (!present.has(id))
      calls.selected.delete(id);
  const body = $('calls-body');
  const playingId = player.call ? player.call.id : 0;
  body.replaceChildren(...calls.rows.map(call => {
    const row = Element('tr');
    row.dataset.id = String(call.id);
    row.tabIndex = -1;
    const gone = kCallStates[call.state];
    if (gone) {
      row.classList.add('gone');
      row.title = gone;
    }
    row.classList.toggle('selected', calls.selected.has(call.id));
    row.classList.toggle('current', call.id === calls.currentId);
    row.classList.toggle('playing', call.id === playingId);
    row.classList.toggle('protected', !!call.protected);

    const check = Element('input');
    check.type = 'checkbox';
    check.className = 'choose';
    check.checked = calls.selected.has(call.id);
    check.title = 'Выбрать';
    const checkCell = Element('td', 'col-check');
    checkCell.append(check);

    const peak = Number.isFinite(call.peakDb) ? call.peakDb.toFixed(1) : '';
    const lockCell = Element('td', 'col-lock');
    if (call.protected) {
      const lock = Element('span', 'lock');
      lock.title = 'Защищена от удаления';
      lockCell.append(lock);
    }
    const play = Element('button', 'get', '▶');
    play.type = 'button';
    play.title = 'Играть';
    play.dataset.play = String(call.id);
    play.disabled = !!gone;
    const playCell = Element('td', 'col-get');
    playCell.append(play);

    row.append(checkCell,
               Element('td', '', call.start),
               Element('td', '', call.channel),
               Element('td', 'num', Duration(call.seconds)),
               Element('td', 'num', peak),
               Element('td', 'file', call.path),
               lockCell,
               playCell);
    return row;
  }));
  MarkRows();
  ShowPaging();
  const shown = calls.rows.length;
  if (calls.offset === 0 && !calls.more)
    ShowStatus(`Записей: ${shown}`);
  else
    ShowStatus(shown ? `Записи ${calls.offset + 1}–${calls.offset + shown}` : 'Записей на этой странице нет');
}

function ShowPaging() {
  const single = calls.offset === 0 && !calls.more;
  $('page-newer').disabled = calls.offset === 0;
  $('page-older').disabled = !calls.more;
  $('page-newer').parentElement.hidden = single;
  let label = calls.rows.length ? `${calls.offset + 1}–${calls.offset + calls.rows.length}` : '';
  if (calls.newWhileAway > 0)
    label += ` (новых записей: ${calls.newWhileAway})`;
  $('page-label').textContent = label;
}

function Page(step) {
  calls.offset = Math.max(0, calls.offset + step * kPage);
  RefreshCalls();
}

function MarkRows() {
  const playingId = player.call ? player.call.id : 0;
  const focusId = CallById(calls.currentId) ? calls.currentId : calls.rows.length ? calls.rows[0].id : 0;
  for (const row of $('calls-body').children) {
    const id = Number(row.dataset.id);
    // One tab stop in the table: the current row.
    row.tabIndex = id === focusId ? 0 : -1;
    row.classList.toggle('selected', calls.selected.has(id));
    row.classList.toggle('current', id === calls.currentId);
    row.classList.toggle('playing', id === playingId);
    row.querySelector('input.choose').checked = calls.selected.has(id);
  }
  $('select-all').checked = calls.rows.length > 0 && calls.selected.size === calls.rows.length;
}

function SetCurrent(id) {
  calls.currentId = id;
  MarkRows();
  const row = $('calls-body').querySelector(`tr[data-id="${id}"]`);
  if (row)
    row.scrollIntoView({ block: 'nearest' });
}

// A click chooses the row alone, Ctrl adds or removes it, Shift a range,
// as in the window's table.
function RowClick(event) {
  const row = event.target.closest('tr');
  if (!row)
    return;
  const id = Number(row.dataset.id);
  const play = event.target.closest('button[data-play]');
  if (play) {
    player.queue = [];
    const call = CallById(id);
    if (call)
      PlayCall(call);
    return;
  }
  if (event.target.closest('input.choose')) {
    if (event.target.checked)
      calls.selected.add(id);
    else
      calls.selected.delete(id);
    calls.anchor = id;
  } else if (event.shiftKey && calls.anchor) {
    const ids = calls.rows.map(call => call.id);
    const a = ids.indexOf(calls.anchor);
    const b = ids.indexOf(id);
    if (!event.ctrlKey && !event.metaKey)
      calls.selected.clear();
    for (let i = Math.min(a, b); i <= Math.max(a, b); ++i)
      if (i >= 0)
        calls.selected.add(ids[i]);
  } else if (event.ctrlKey || event.metaKey) {
    if (calls.selected.has(id))
      calls.selected.delete(id);
    else
      calls.selected.add(id);
    calls.anchor = id;
  } else {
    calls.selected.clear();
    calls.selected.add(id);
    calls.anchor = id;
  }
  calls.currentId = id;
  row.focus({ preventScroll: true });
  MarkRows();
}

function RowDoubleClick(event) {
  const row = event.target.closest('tr');
  if (!row || event.target.closest('input, button'))
    return;
  const call = CallById(Number(row.dataset.id));
  if (call) {
    player.queue = [];
    PlayCall(call);
  }
}

function RowKey(event) {
  // Keys on a row's own box or button are theirs.
  if (event.target.tagName !== 'TR')
    return;
  const ids = calls.rows.map(call => call.id);
  const at = ids.indexOf(calls.currentId);
  if (event.key === 'Enter' && at >= 0) {
    player.queue = [];
    PlayCall(calls.rows[at]);
  } else if (event.key === ' ' && at >= 0) {
    if (calls.selected.has(calls.currentId))
      calls.selected.delete(calls.currentId);
    else
      calls.selected.add(calls.currentId);
    MarkRows();
  } else if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && ids.length) {
    const next = Math.min(ids.length - 1, Math.max(0, at + (event.key === 'ArrowDown' ? 1 : -1)));
    if (!event.shiftKey)
      calls.selected.clear();
    calls.selected.add(ids[next]);
    SetCurrent(ids[next]);
    $('calls-body').children[next].focus({ preventScroll: true });
  } else {
    return;
  }
  event.preventDefault();
}

function SelectAll() {
  calls.selected.clear();
  if ($('select-all').checked)
    for (const call of calls.rows)
      calls.selected.add(call.id);
  MarkRows();
}

// Newest first, as shown.
function Selected() {
  return calls.rows.filter(call => calls.selected.has(call.id));
}

// ------------------------------------------------------------------ playing

function Speed() {
  return Number($('speed').value) || 1;
}

function PlayCall(call) {
  if (kCallStates[call.state]) {
    ShowError(`Файла нет на диске: ${call.path}`);
    return;
  }
  const audio = $('audio');
  player.call = call;
  player.peaks = null;
  audio.src = `/api/calls/${encodeURIComponent(call.id)}/audio`;
  // Loading a source resets the rate to the default one.
  audio.defaultPlaybackRate = Speed();
  audio.playbackRate = Speed();
  $('now-playing').textContent = `${call.start}  ${call.channel}  ${call.path}`;
  SetCurrent(call.id);
  DrawWave();
  LoadPeaks(call);
  audio.play().catch(error => {
    // A newer source replacing this one aborts its play(): no fault.
    if (error.name !== 'AbortError' && player.call === call)
      ShowError(`Не удалось воспроизвести ${call.path}: ${error.message}`);
  });
}

function StopPlayer() {
  const audio = $('audio');
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  player.call = null;
  player.queue = [];
  player.peaks = null;
  $('now-playing').textContent = '';
  ShowPosition();
  DrawWave();
}

async function LoadPeaks(call) {
  try {
    const answer = await Api('GET', `/api/calls/${encodeURIComponent(call.id)}/peaks?n=${kPeakBuckets}`);
    if (player.call === call && answer && Array.isArray(answer.peaks)) {
      player.peaks = answer.peaks;
      DrawWave();
    }
  } catch (_) {
    // no waveform: the player works without one
  }
}

function PlayInOrder() {
  const chosen = Selected().reverse(); // oldest first
  if (!chosen.length) {
    ShowError('Выберите записи для прослушивания');
    return;
  }
  player.queue = chosen.slice(1);
  PlayCall(chosen[0]);
}

function CallEnded() {
  const next = player.queue.shift();
  if (next)
    PlayCall(next);
}

// Previous is the older call, the row below; next the newer one above.
function PlayNeighbour(step) {
  player.queue = [];
  const ids = calls.rows.map(call => call.id);
  let at = ids.indexOf(player.call ? player.call.id : 0);
  if (at < 0)
    at = ids.indexOf(calls.currentId);
  const next = at + step;
  if (at < 0 || next < 0 || next >= ids.length)
    return;
  calls.selected.clear();
  calls.selected.add(ids[next]);
  PlayCall(calls.rows[next]);
}

function TogglePause() {
  const audio = $('audio');
  if (!audio.paused) {
    audio.pause();
    return;
  }
  if (!player.call) {
    const call = CallById(calls.currentId) || calls.rows[0];
    player.queue = [];
    if (call)
      PlayCall(call);
    return;
  }
  audio.play().catch(error => ShowError(`Не удалось воспроизвести ${player.call.path}: ${error.message}`));
}

function ShowPosition() {
  const audio = $('audio');
  const duration = Number.isFinite(audio.duration) ? audio.duration : 0;
  const position = audio.currentTime || 0;
  const slider = $('position');
  if (!player.seeking) {
    slider.max = String(duration);
    slider.value = String(position);
  }
  $('position-label').textContent = `${Duration(position)} / ${Duration(duration)}`;
  $('play-pause').textContent = audio.paused ? 'Играть' : 'Пауза';
}

// The waveform: the peaks mirrored about the middle, the part played darker,
// the position a red line.
function DrawWave() {
  const canvas = $('wave');
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, width, height);
  const middle = height / 2;
  g.fillStyle = '#c8c8c8';
  g.fillRect(0, Math.floor(middle), width, Math.max(1, Math.round(ratio)));
  const audio = $('audio');
  const duration = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : 0;
  const played = duration ? Math.min(1, audio.currentTime / duration) * width : 0;
  const peaks = player.peaks;
  if (peaks && peaks.length) {
    for (let x = 0; x < width; ++x) {
      const first = Math.floor(x * peaks.length / width);
      const last = Math.max(first + 1, Math.floor((x + 1) * peaks.length / width));
      let peak = 0;
      for (let i = first; i < last && i < peaks.length; ++i)
        peak = Math.max(peak, Number(peaks[i]) || 0);
      const half = Math.max(0.5, Math.min(1, peak) * (middle - 1));
      g.fillStyle = x < played ? '#1b5c86' : '#7fb7dc';
      g.fillRect(x, middle - half, 1, 2 * half);
    }
  }
  if (duration) {
    g.fillStyle = '#d00000';
    g.fillRect(Math.min(width - Math.round(ratio), Math.round(played)), 0, Math.max(1, Math.round(ratio)), height);
  }
}

function Animate() {
  DrawWave();
  ShowPosition();
  player.frame = $('audio').paused ? 0 : requestAnimationFrame(Animate);
}

function WaveClick(event) {
  const audio = $('audio');
  if (!player.call || !Number.isFinite(audio.duration))
    return;
  const box = $('wave').getBoundingClientRect();
  audio.currentTime = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)) * audio.duration;
  DrawWave();
  ShowPosition();
}

// ------------------------------------------------------------------ the chosen calls

function Download(href, name) {
  const link = Element('a');
  link.href = href;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

function DownloadCall() {
  const call = CallById(calls.currentId) || Selected()[0];
  if (!call) {
    ShowError('Выберите запись');
    return;
  }
  if (kCallStates[call.state]) {
    ShowError(`Файла нет на диске: ${call.path}`);
    return;
  }
  Download(`/api/calls/${encodeURIComponent(call.id)}/audio?download=1`, FileName(call.path));
}

function ExportSelected() {
  const chosen = Selected();
  if (!chosen.length) {
    ShowError('Выберите записи для экспорта');
    return;
  }
  const query = new URLSearchParams();
  for (const call of chosen)
    query.append('id', String(call.id));
  const now = new Date();
  const name = `записи-${now.getFullYear()}-${Pad(now.getMonth() + 1)}-${Pad(now.getDate())}_` +
               `${Pad(now.getHours())}-${Pad(now.getMinutes())}.zip`;
  ShowStatus(`Экспорт в ${name}…`);
  Download(`/api/calls/export?${query}`, name);
}

async function SetProtected(on) {
  const chosen = Selected();
  if (!chosen.length) {
    ShowError('Выберите записи');
    return;
  }
  try {
    for (const call of chosen)
      await Api('POST', `/api/calls/${encodeURIComponent(call.id)}/${on ? 'protect' : 'unprotect'}`);
  } catch (error) {
    if (session.user)
      ShowError(`Ошибка базы записей: ${ErrorText(error)}`);
  }
  if (session.user)
    RefreshCalls();
}

// ------------------------------------------------------------------ audit trail

const kActionNames = {
  'login': 'вход',
  'login-failed': 'неудачный вход',
  'logout': 'выход',
  'play': 'прослушивание',
  'download': 'скачивание',
  'export': 'экспорт',
  'protect': 'защита',
  'unprotect': 'снятие защиты',
  'vox': 'VOX',
  'rec': 'REC',
};

async function RefreshAudit() {
  const query = new URLSearchParams();
  const user = $('audit-user').value.trim();
  const action = $('audit-action').value;
  const from = QueryTime($('audit-from').value);
  const to = QueryTime($('audit-to').value);
  if (user)
    query.set('user', user);
  if (action)
    query.set('action', action);
  if (from)
    query.set('from', from);
  if (to)
    query.set('to', to);
  query.set('limit', String(kPage + 1));
  query.set('offset', String(audit.offset));
  const serial = ++audit.serial;
  const status = $('audit-status');
  let entries;
  try {
    entries = await Api('GET', `/api/audit?${query}`);
  } catch (error) {
    if (serial === audit.serial) {
      status.classList.add('error');
      status.textContent = ErrorText(error);
    }
    return;
  }
  if (serial !== audit.serial)
    return;
  if (!Array.isArray(entries))
    entries = [];
  audit.more = entries.length > kPage;
  entries = entries.slice(0, kPage);
  $('audit-body').replaceChildren(...entries.map(entry => {
    const row = Element('tr');
    const at = entry.at ? String(entry.at) : Number.isFinite(entry.atUtc) ? LocalTime(entry.atUtc) : '';
    row.append(Element('td', '', at),
               Element('td', '', entry.user || ''),
               Element('td', '', entry.address || ''),
               Element('td', '', kActionNames[entry.action] || entry.action || ''),
               Element('td', 'file', entry.subject || ''),
               Element('td', 'file', entry.detail || ''),
               Element('td', '', entry.station || ''));
    row.title = entry.action || '';
    return row;
  }));
  $('audit-newer').disabled = audit.offset === 0;
  $('audit-older').disabled = !audit.more;
  $('audit-label').textContent = entries.length ? `${audit.offset + 1}–${audit.offset + entries.length}` : '';
  status.classList.remove('error');
  status.textContent = audit.offset === 0 && !audit.more ? `Записей: ${entries.length}` : '';
}

// ------------------------------------------------------------------ users

async function RefreshUsers() {
  const status = $('users-status');
  let users;
  try {
    users = await Api('GET', '/api/users');
  } catch (error) {
    status.classList.add('error');
    status.textContent = ErrorText(error);
    return;
  }
  if (!Array.isArray(users))
    users = [];
  $('users-body').replaceChildren(...users.map(user => {
    const row = Element('tr');
    row.append(Element('td', '', user.name),
               Element('td', '', kRoleNames[user.role] || user.role),
               Element('td', 'file', Number.isFinite(user.createdUtc) ? LocalTime(user.createdUtc) : ''));
    return row;
  }));
  status.classList.remove('error');
  status.textContent = `Пользователей: ${users.length}`;
}

// ------------------------------------------------------------------ wiring

async function Start() {
  $('login-form').addEventListener('submit', Login);
  $('logout').addEventListener('click', Logout);
  $('nav-calls').addEventListener('click', () => { location.hash = ''; Route(); });
  $('nav-audit').addEventListener('click', () => { location.hash = '#audit'; Route(); });
  $('nav-users').addEventListener('click', () => { location.hash = '#users'; Route(); });
  window.addEventListener('hashchange', Route);

  $('filter').addEventListener('submit', event => event.preventDefault());
  $('filter').addEventListener('input', FilterChanged);
  $('filter').addEventListener('change', FilterChanged);
  $('page-newer').addEventListener('click', () => Page(-1));
  $('page-older').addEventListener('click', () => Page(+1));

  const body = $('calls-body');
  body.addEventListener('click', RowClick);
  body.addEventListener('dblclick', RowDoubleClick);
  body.addEventListener('keydown', RowKey);
  $('select-all').addEventListener('change', SelectAll);

  const audio = $('audio');
  audio.addEventListener('ended', CallEnded);
  audio.addEventListener('play', () => { if (!player.frame) Animate(); });
  for (const name of ['pause', 'timeupdate', 'durationchange', 'loadedmetadata', 'seeked'])
    audio.addEventListener(name, () => { ShowPosition(); DrawWave(); });
  audio.addEventListener('error', () => {
    if (player.call && audio.getAttribute('src'))
      ShowError(`Не удалось воспроизвести ${player.call.path}`);
  });
  $('play-pause').addEventListener('click', TogglePause);
  $('play-previous').addEventListener('click', () => PlayNeighbour(+1));
  $('play-next').addEventListener('click', () => PlayNeighbour(-1));
  $('speed').addEventListener('change', () => {
    audio.defaultPlaybackRate = Speed();
    audio.playbackRate = Speed();
  });
  const slider = $('position');
  slider.addEventListener('pointerdown', () => { player.seeking = true; });
  slider.addEventListener('input', () => {
    player.seeking = true;
    if (player.call)
      audio.currentTime = Number(slider.value);
  });
  slider.addEventListener('change', () => { player.seeking = false; });
  $('wave').addEventListener('click', WaveClick);
  window.addEventListener('resize', DrawWave);

  $('play-in-order').addEventListener('click', PlayInOrder);
  $('download').addEventListener('click', DownloadCall);
  $('export').addEventListener('click', ExportSelected);
  $('protect').addEventListener('click', () => SetProtected(true));
  $('unprotect').addEventListener('click', () => SetProtected(false));

  let auditTimer = 0;
  const auditChanged = () => {
    audit.offset = 0;
    clearTimeout(auditTimer);
    auditTimer = setTimeout(RefreshAudit, 250);
  };
  $('audit-filter').addEventListener('submit', event => event.preventDefault());
  $('audit-filter').addEventListener('input', auditChanged);
  $('audit-filter').addEventListener('change', auditChanged);
  $('audit-newer').addEventListener('click', () => { audit.offset = Math.max(0, audit.offset - kPage); RefreshAudit(); });
  $('audit-older').addEventListener('click', () => { audit.offset += kPage; RefreshAudit(); });

  try {
    LoggedIn(await Api('GET', '/api/session'));
  } catch (_) {
    LoggedOut('');
  }
}

document.addEventListener('DOMContentLoaded', Start);
