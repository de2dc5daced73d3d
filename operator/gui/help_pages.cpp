// The help pages, one per dialog, German and English. Facts (ranges, steps, what a button
// sends) follow what the dialogs and the measuring service check.
#include <iterator>

#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

// One help entry: the template number it answers and its page in both interface languages, as
// static string literals that nothing frees. HelpPage and HelpTopics read this table directly.
struct Page {
  // Compared with the number that HelpPage receives. Each entry below uses one of the kHelp
  // constants from help.h, and each of those constants appears exactly once. If a number were
  // added twice, only the first entry would ever be shown, because the search stops at the first
  // match.
  int templateId;
  // HTML in UTF-8: a h2 heading, then usually a dl list of field names and their meanings. The
  // literals contain characters such as ü, ß and the en dash, which is why HelpPage decodes them
  // with fromUtf8.
  const char* german;
  // Same structure as the German page, with the field names as the English dialogs label them. The
  // two pages are separate texts, so a change to a range or a rule has to be made in both of them.
  // Nothing in this file compares these figures with the limits the dialogs actually enforce.
  const char* english;
};

// A plain array searched in order. Its order matters only for the order HelpTopics reports and for
// which of two duplicates wins. Raw string literals let the HTML hold quotes and line breaks
// without escapes. The German pages use typographic quotes and the English ones straight quotes,
// which the raw strings keep as written. Adding a page needs only a new entry here plus a constant
// in help.h; HelpTopics sizes itself from the array.
const Page kPages[] = {
    {kHelpMainMenu,
     R"(<h2>Pultara – Hauptmenü</h2>
<p>Von hier aus wird das SODAR bedient. Pultara ist über den Kommunikations-Dienst mit dem Mess-Dienst verbunden; jede Änderung geht als Kommando an den Mess-Dienst und wird danach wieder eingelesen.</p>
<dl>
<dt>Steuerung...</dt><dd>Messung anhalten, starten, fortsetzen, zurücksetzen, Wartungsmodus, Programmliste starten und die Meldungen an den HOST.</dd>
<dt>Ausgabeparameter...</dt><dd>Welche Messwerte an welcher Datenschnittstelle ausgegeben werden.</dd>
<dt>Geräteparameter...</dt><dd>Messzeit, Höhen, Sendefrequenz, Antennen und Lautsprecher.</dd>
<dt>Schnittstellenparameter...</dt><dd>Protokoll, Baudrate, Wortlänge und Parität jeder Schnittstelle.</dd>
<dt>Einstellungsverwaltung...</dt><dd>Parametersätze speichern, laden, löschen; die Programmliste.</dd>
<dt>Parameterautomatik...</dt><dd>Ausnahmeregeln, die zu bestimmten Tagen und Zeiten einen anderen Parametersatz einschalten (nur Netzwerk-Geräte).</dd>
<dt>Dienste...</dt><dd>Zustand der Dienste, Festplattenreserve, Zeit seit den letzten Daten und die Fehlermeldungen des SODAR.</dd>
<dt>Programmende</dt><dd>Beendet die Sitzung. Ist die Messung angehalten, wird gefragt, ob sie fortgesetzt werden soll; im Wartungsmodus wird gefragt, ob wirklich beendet werden soll.</dd>
</dl>
<p>Nach jedem Messintervall (sobald das SODAR neue gemittelte Daten meldet) fragt Pultara, ob die Einstellungen neu gelesen werden sollen, weil sich automatische Werte oder der Parametersatz geändert haben können: Wiederholen liest sie neu (ein offenes Fenster wird dabei geschlossen), Abbrechen lässt alles, wie es ist, und fragt nach dem nächsten Intervall wieder, Ignorieren fragt nicht mehr.</p>)",
     R"(<h2>Pultara – Main Menu</h2>
<p>This is where the SODAR is operated. Pultara reaches the measuring service through the communication service; every change goes to the measuring service as a command and is read back afterwards.</p>
<dl>
<dt>Control...</dt><dd>Stop, start, continue or reset the measurement, service mode, start the program list, and the messages to the HOST.</dd>
<dt>Output Parameters...</dt><dd>Which values are output on which data port.</dd>
<dt>Device Parameters...</dt><dd>Averaging time, heights, transmit frequency, antennas and speakers.</dd>
<dt>Port Parameters...</dt><dd>Protocol, baud rate, word length and parity of each port.</dd>
<dt>Parameter Sets...</dt><dd>Save, recall and delete parameter sets; the program list.</dd>
<dt>Scheduler...</dt><dd>Exception rules that switch to another parameter set on given days and times (network devices only).</dd>
<dt>Services...</dt><dd>State of the services, disk reserve, time since the last data and the SODAR's error messages.</dd>
<dt>Exit</dt><dd>Ends the session. When the measurement is stopped you are asked whether to continue it; in service mode you are asked whether to quit.</dd>
</dl>
<p>After every averaging interval (when the SODAR reports new averaged data) Pultara asks whether to read the settings again, since automatic values or the parameter set may have changed: Retry reads them again (closing an open window), Abort leaves everything as it is and asks again after the next interval, Ignore asks no more.</p>)"},

    {kHelpConnection,
     R"(<h2>Anmeldung</h2>
<p>Mit welchem SODAR-Rechner sich Pultara verbindet. Die Angaben werden für den nächsten Start gespeichert.</p>
<dl>
<dt>IP-Name des SODAR-Rechners</dt><dd>Name oder IPv4-Adresse des Rechners, auf dem der Kommunikations-Dienst läuft (höchstens 99 Zeichen). Leer, „.“ oder der eigene Rechnername bedeuten diesen Rechner. Mit „:Nummer“ angehängt gilt diese Portnummer.</dd>
<dt>Port-Nr. auf SODAR-PC (n3)</dt><dd>Die Portnummer der Host-Schnittstelle n3 des Kommunikations-Dienstes; nur Ziffern.</dd>
<dt>Timeouts vergrößern</dt><dd>Für langsame Verbindungen: Antworten werden bis zu 90 s, Echos bis zu 3 min erwartet.</dd>
</dl>
<p>Ist bereits ein anderer Benutzer angemeldet, wird gefragt, ob ihm eine Nachricht geschickt werden soll.</p>)",
     R"(<h2>Connection Settings</h2>
<p>Which SODAR computer Pultara connects to. The settings are kept for the next start.</p>
<dl>
<dt>Name/IP-address of SODAR-PC</dt><dd>Name or IPv4 address of the computer that runs the communication service (at most 99 characters). Empty, "." or this computer's own name mean this computer. A trailing ":number" gives the port.</dd>
<dt>Socket port# on SODAR-PC (n3)</dt><dd>The port of the communication service's host interface n3; digits only.</dd>
<dt>Increase timeouts</dt><dd>For slow connections: answers are awaited up to 90 s, echoes up to 3 minutes.</dd>
</dl>
<p>When another user is logged on already, you are asked whether to send that user a message.</p>)"},

    {kHelpProgress,
     R"(<h2>Verständigung mit dem SODAR</h2>
<p>Zeigt, was gerade mit dem SODAR ausgetauscht wird (Parameter lesen oder Änderungen senden), und den Fortschritt.</p>
<dl><dt>Abbrechen</dt><dd>Bricht das Lesen ab; bereits gesendete Kommandos bleiben gültig.</dd></dl>)",
     R"(<h2>Communication with the SODAR</h2>
<p>Shows what is being exchanged with the SODAR (reading parameters or sending changes) and the progress.</p>
<dl><dt>Cancel</dt><dd>Stops the reading; commands already sent stay in force.</dd></dl>)"},

    {kHelpAbout,
     R"(<h2>Info über Pultara</h2><p>Name und Version des Programms.</p>)",
     R"(<h2>About Pultara</h2><p>Name and version of the program.</p>)"},

    {kHelpControl,
     R"(<h2>Steuerbefehle</h2>
<p>Steuert den laufenden Messbetrieb. Die meisten Befehle sind nur im Wartungsmodus möglich; die Zeile unten links zeigt Modus und Zustand.</p>
<dl>
<dt>Halt</dt><dd>Hält das laufende Messintervall an.</dd>
<dt>Start</dt><dd>Beginnt ein neues Messintervall (nur im Wartungsmodus).</dd>
<dt>Fortsetzen</dt><dd>Setzt das angehaltene Messintervall fort.</dd>
<dt>Rücksetzen</dt><dd>Setzt alle Einstellungen auf den zuletzt geladenen Parametersatz zurück (nach Rückfrage).</dd>
<dt>Programm starten</dt><dd>Startet die Programmliste, wenn eine erstellt wurde (nach Rückfrage; nicht bei Netzwerk-Geräten).</dd>
<dt>Wartungsmodus</dt><dd>Schaltet in den Wartungsmodus; nötig für Änderungen.</dd>
<dt>Laufende Messzeit an Uhrzeit anpassen</dt><dd>Ein: Messintervalle enden zu vollen Vielfachen der Messzeit; aus: das Intervall beginnt sofort.</dd>
<dt>Meldungen</dt><dd>Unterstütze Meldungen, Meldungen zum HOST senden, Unterstütze 2 HOSTs: ob und wohin das SODAR Meldungen schickt. „Heart Beat“-Intervalllänge: 5 bis 300 s; andere Werte werden nicht gesendet. Anwenden sendet die Einstellungen, Verwerfen stellt die gelesenen wieder her.</dd>
</dl>)",
     R"(<h2>Control Commands</h2>
<p>Controls the running measurement. Most commands are possible in service mode only; the line at the bottom left shows mode and state.</p>
<dl>
<dt>Stop</dt><dd>Stops the current averaging interval.</dd>
<dt>Start</dt><dd>Starts a new averaging interval (service mode only).</dd>
<dt>Continue</dt><dd>Continues the stopped averaging interval.</dd>
<dt>Reset</dt><dd>Resets all settings to the parameter set loaded last (after a question).</dd>
<dt>Start Program</dt><dd>Starts the program list when one is defined (after a question; not on network devices).</dd>
<dt>Service Mode</dt><dd>Switches to service mode, which changes need.</dd>
<dt>Adjust interval length to real-time clock</dt><dd>On: intervals end at whole multiples of the averaging time; off: the interval starts at once.</dd>
<dt>Messages</dt><dd>Support messages, Send messages to HOST, Support 2 HOSTs: whether and where the SODAR sends messages. "Heart beat" interval length: 5 to 300 s; other values are not sent. Apply sends the settings, Discard restores those read.</dd>
</dl>)"},

    {kHelpParameterSets,
     R"(<h2>Gespeicherte Parametereinstellungen</h2>
<p>Parametersätze des SODAR: alle Einstellungen unter einem Namen. Der Satz, der gerade gilt, ist ausgewählt.</p>
<dl>
<dt>Parametersätze</dt><dd>Datum, Name und Startzeit jedes gespeicherten Satzes. Auswahl übernimmt den Namen ins Eingabefeld.</dd>
<dt>Name</dt><dd>1 bis 32 Zeichen, ohne Leerzeichen und ohne Apostroph.</dd>
<dt>Speichern</dt><dd>Speichert die aktuellen Einstellungen unter dem Namen; ein vorhandener Satz wird nach Rückfrage überschrieben. Sätze der Programmliste können nicht überschrieben werden.</dd>
<dt>Laden</dt><dd>Ruft den Satz auf; alle Parameter werden neu gelesen.</dd>
<dt>Löschen</dt><dd>Löscht den Satz nach Rückfrage; nicht für Sätze der Programmliste.</dd>
<dt>Programmliste</dt><dd>Bis zu 10 Sätze, die nacheinander laufen. Hinzufügen hängt den benannten Satz an, Entfernen nimmt die markierten heraus (nicht bei Netzwerk-Geräten).</dd>
</dl>
<p>Änderungen brauchen den Wartungsmodus; fehlt er, wird gefragt, ob eingeschaltet werden soll.</p>)",
     R"(<h2>Parameter Storage</h2>
<p>The SODAR's parameter sets: all settings under one name. The set in force is selected.</p>
<dl>
<dt>Parameter Sets</dt><dd>Date, name and starting time of each stored set. Selecting one puts its name into the name field.</dd>
<dt>Name</dt><dd>1 to 32 characters, no blanks and no apostrophe.</dd>
<dt>Save</dt><dd>Saves the current settings under the name; an existing set is overwritten after a question. Sets of the program list cannot be overwritten.</dd>
<dt>Load</dt><dd>Recalls the set; all parameters are read again.</dd>
<dt>Delete</dt><dd>Deletes the set after a question; not for sets of the program list.</dd>
<dt>Program List</dt><dd>Up to 10 sets that run one after the other. Append adds the named set, Remove takes out the selected ones (not on network devices).</dd>
</dl>
<p>Changes need service mode; without it you are asked whether to switch it on.</p>)"},

    {kHelpServices,
     R"(<h2>Dienste</h2>
<p>Zustand der Dienste des SODAR-Rechners.</p>
<dl>
<dt>Kommunikations-Dienst: Zustand</dt><dd>Wie der Kommunikations-Dienst arbeitet.</dd>
<dt>Daten-Dienst: Zustand</dt><dd>Wie der Daten-Dienst arbeitet; „keine Antwort“, wenn er nicht läuft.</dd>
<dt>Festplattenkapazität erschöpft in</dt><dd>Wie lange der freie Platz für Daten noch reicht.</dd>
<dt>Zeit seit letzter Datenaufzeichnung</dt><dd>Minuten:Sekunden seit den letzten gemittelten Daten und Momentanwerten; „???“ nach einer Stunde ohne Daten.</dd>
<dt>Aktuelle SODAR-Fehler</dt><dd>Die letzten 12 Meldungen des Mess-Dienstes mit Uhrzeit.</dd>
<dt>Über...</dt><dd>Name und Version von Pultara.</dd>
</dl>)",
     R"(<h2>Services</h2>
<p>State of the services on the SODAR computer.</p>
<dl>
<dt>Communication Service: State</dt><dd>How the communication service works.</dd>
<dt>Data Service: State</dt><dd>How the data service works; "no answer" when it does not run.</dd>
<dt>Hard disk capacity exhausted in</dt><dd>How long the free space for data will last.</dd>
<dt>Time since last recording</dt><dd>Minutes:seconds since the last averaged and instantaneous data; "???" after an hour without data.</dd>
<dt>Actual SODAR errors</dt><dd>The last 12 messages of the measuring service with their time.</dd>
<dt>About...</dt><dd>Name and version of Pultara.</dd>
</dl>)"},

    {kHelpOutput,
     R"(<h2>Ausgabeparameter</h2>
<p>Welche Messwerte an jeder Datenschnittstelle ausgegeben werden; ein Reiter je Schnittstelle mit Protokoll. Erst OK sendet die Änderungen (im Wartungsmodus).</p>
<dl>
<dt>Allgemein</dt><dd>Höhe, Geschwindigkeit, Richtung, Windscherung, Phisigma, Diffusion und die Komponenten U, V, W.</dd>
<dt>RASS Option</dt><dd>Temperaturprofil und potentielle Temperatur; nur mit RASS-Antenne (gerade Antennenzahl).</dd>
<dt>Multifrequenz Betrieb</dt><dd>Nur die höchste (zuletzt abgestrahlte) Frequenz ausgeben.</dd>
<dt>Je Antenne</dt><dd>Spektren, S/R-Verhältnis, Leistung, Reflektivität, Inversionshöhe, Radial, Plausibilität, Verfügbarkeit, Sigma, Verstärkung. Ein Klick wählt alle oder keine Antenne; grau heißt einige. „Antennen...“ wählt einzelne Antennen.</dd>
<dt>Zeitzone</dt><dd>Zeitzone der Zeitstempel: UTC-12 bis UTC+12, MEZ, MESZ und einige halbe Stunden.</dd>
<dt>Momentanwerte</dt><dd>Ausgabe von Momentanwerten; „Momentanwerte...“ wählt sie im Einzelnen (nur Protokoll stdprtcl).</dd>
<dt>Gerätekennung</dt><dd>Drei Zeichen: ein Buchstabe, dann zwei Buchstaben oder Ziffern.</dd>
</dl>
<p>Die Liste der ausgegebenen Höhen darf nicht leer werden.</p>)",
     R"(<h2>Output Parameters</h2>
<p>Which values each data port outputs; one tab per port with a protocol. Only OK sends the changes (in service mode).</p>
<dl>
<dt>General</dt><dd>Height, velocity, direction, wind shearing, phisigma, diffusion and the components U, V, W.</dd>
<dt>RASS option</dt><dd>Temperature profile and potential temperature; only with a RASS antenna (an even number of antennas).</dd>
<dt>Multi Frequency Mode</dt><dd>Output of the highest (last transmitted) frequency only.</dd>
<dt>For each Antenna</dt><dd>Spectra, S/R-ratio, power, reflectivity, inversion height, radial, plausibility, availability, sigma, gain. A click selects all antennas or none; grey means some. "Antennas..." selects single antennas.</dd>
<dt>Timezone</dt><dd>Time zone of the time stamps: UTC-12 to UTC+12, CET, CEST and some half hours.</dd>
<dt>Instantaneous</dt><dd>Output of instantaneous data; "Instantaneous..." selects them in detail (protocol stdprtcl only).</dd>
<dt>Device Identifier</dt><dd>Three characters: a letter, then two letters or digits.</dd>
</dl>
<p>The list of output heights must not become empty.</p>)"},

    {kHelpOutputAntennas,
     R"(<h2>Ausgabe für Antennen</h2>
<p>Für welche Antennen der Messwert ausgegeben wird (Titel: der Messwert). 1 bis 5 sind die Schallantennen, R die RASS-Antenne; es erscheinen nur die vorhandenen (3 bis 6).</p>
<dl><dt>Übernehmen</dt><dd>Übernimmt die Auswahl in den Reiter; gesendet wird erst mit OK der Ausgabeparameter.</dd></dl>)",
     R"(<h2>Output for Antennas</h2>
<p>For which antennas the value is output (caption: the value). 1 to 5 are the acoustic antennas, R the RASS antenna; only those present are shown (3 to 6).</p>
<dl><dt>Accept</dt><dd>Takes the choice into the tab; it is sent with OK of the output parameters.</dd></dl>)"},

    {kHelpInstant,
     R"(<h2>Momentanwerte</h2>
<p>Welche Momentanwerte (Werte jedes einzelnen Pulses) ausgegeben werden.</p>
<dl>
<dt>Höhe</dt><dd>Die Höhen der Momentanwerte.</dd>
<dt>Zeitserie, Spektren, S/R-Verhältnis, Leistung, Reflektivität, Inversionshöhe, Radial, Plausibilität</dt><dd>Ein Klick wählt alle oder keine Antenne, grau heißt einige; „Antennen...“ wählt einzelne. Zeitserie und Spektren sind nicht bei jedem Gerät und jeder Schnittstelle möglich.</dd>
</dl>)",
     R"(<h2>Instantaneous Data</h2>
<p>Which instantaneous values (values of each single pulse) are output.</p>
<dl>
<dt>Height</dt><dd>The heights of the instantaneous values.</dd>
<dt>Timeseries, Spectra, S/N Ratio, Power, Reflectivity, Inversion height, Radial, Plausibility</dt><dd>A click selects all antennas or none, grey means some; "Antennas..." selects single ones. Time series and spectra are not possible on every device and port.</dd>
</dl>)"},

    {kHelpPorts,
     R"(<h2>Protokolleinstellungen für Schnittstellen</h2>
<p>Ein Reiter je Schnittstelle. Erst OK sendet die Änderungen (im Wartungsmodus).</p>
<dl>
<dt>Protokoll</dt><dd>Das Ausgabeprotokoll; „nicht“ schaltet die Ausgabe ab. Die Schnittstelle, über die Pultara verbunden ist, ist gesperrt.</dd>
<dt>Baudrate</dt><dd>50 bis 38400 (serielle Schnittstellen).</dd>
<dt>Portnummer</dt><dd>TCP-Port der Netzwerk-Schnittstelle; nur Ziffern.</dd>
<dt>Parität, Wortlänge</dt><dd>8 Bit nur mit „keine“ Parität, 7 Bit nur mit gerader oder ungerader.</dd>
</dl>)",
     R"(<h2>Protocol Setting for each Port</h2>
<p>One tab per port. Only OK sends the changes (in service mode).</p>
<dl>
<dt>Protocol</dt><dd>The output protocol; "none" switches the output off. The port Pultara is connected through is locked.</dd>
<dt>Baudrate</dt><dd>50 to 38400 (serial ports).</dd>
<dt>Port-nr.</dt><dd>TCP port of the network port; digits only.</dd>
<dt>Parity, Wordlength</dt><dd>8 bits only with "none" parity, 7 bits only with even or odd.</dd>
</dl>)"},

    {kHelpGeneral,
     R"(<h2>Allgemeine Geräteparameter</h2>
<p>Die Messparameter des SODAR. Erst OK sendet die Änderungen (im Wartungsmodus).</p>
<dl>
<dt>Meßzeit</dt><dd>Mittelungszeit in Sekunden: 0 oder 60 bis 3600.</dd>
<dt>Bodentemperatur</dt><dd>Gemessene Temperatur in °C (nur Anzeige).</dd>
<dt>Sendefrequenz</dt><dd>1000 bis 6000 Hz. Im Multifrequenz-Mode öffnet „Details ...“ die Liste der Frequenzen.</dd>
<dt>Pulslänge</dt><dd>In ms, bei Geräten, die statt der Frequenz die Pulslänge einstellen.</dd>
<dt>Diffusionskl.-Tab.</dt><dd>Die Tabelle der Diffusionsklassen.</dd>
<dt>Minimale Höhe, Stufung, Maximale Höhe, Rauschhöhe</dt><dd>In Metern. Die Stufung liegt zwischen 5 und 50 m (kleinere Grenzen je nach Mindesthöhe und Antennenzahl); die maximale Höhe ist mindestens eine Stufe über der minimalen und höchstens 48 Stufen; die Rauschhöhe liegt über der maximalen Höhe.</dd>
<dt>Festechounterdrückung bis</dt><dd>Höhe in Metern, bis zu der feste Echos unterdrückt werden.</dd>
<dt>Analogwerte: Testwert, Offset</dt><dd>Testwert 0 bis 100 %, DAC-Offset 0 bis 50 %.</dd>
<dt>Heizung</dt><dd>Automatisch, manuell ein oder manuell aus.</dd>
<dt>Antennen..., Lautsprecher...</dt><dd>Einstellungen je Antenne und die Lautsprecherauswahl.</dd>
</dl>)",
     R"(<h2>General Device Parameters</h2>
<p>The SODAR's measuring parameters. Only OK sends the changes (in service mode).</p>
<dl>
<dt>Averaging Time</dt><dd>In seconds: 0 or 60 to 3600.</dd>
<dt>Ground Temperature</dt><dd>Measured temperature in °C (display only).</dd>
<dt>Transmit Frequ.</dt><dd>1000 to 6000 Hz. In multi frequency mode "Details ..." opens the list of frequencies.</dd>
<dt>Pulselength</dt><dd>In ms, on devices that set the pulse length instead of the frequency.</dd>
<dt>DC Scheme</dt><dd>The table of diffusion classes.</dd>
<dt>Min. Height, Resolution, Max. Height, Noise Height</dt><dd>In metres. The resolution lies between 5 and 50 m (lower limits depending on the minimum height and the number of antennas); the maximum height is at least one step above the minimum and at most 48 steps; the noise height lies above the maximum height.</dd>
<dt>Fixed Echoes Rejection up to</dt><dd>Height in metres up to which fixed echoes are suppressed.</dd>
<dt>Analog Values: Testvalue, Offset</dt><dd>Test value 0 to 100 %, DAC offset 0 to 50 %.</dd>
<dt>Heater</dt><dd>Automatic, manual on or manual off.</dd>
<dt>Antennas ..., Speakers ...</dt><dd>Settings for each antenna and the speaker selection.</dd>
</dl>)"},

    {kHelpAntennas,
     R"(<h2>Geräteparameter einzelner Antennen</h2>
<p>Ein Reiter je Antenne; R ist die RASS-Antenne. Übernehmen gibt die Werte an die allgemeinen Geräteparameter zurück.</p>
<dl>
<dt>Zenit</dt><dd>Neigung der Antenne in Grad: 0 bis 89 (bei mehr als 4 Antennen aus der Frequenz berechnet).</dd>
<dt>Azimut</dt><dd>Richtung in Grad, 0 bis 360.</dd>
<dt>Azimut-Offset</dt><dd>0, 90, 180 oder 270 Grad; nur auf dem ersten Reiter.</dd>
<dt>Abstand</dt><dd>Abstand der RASS-Antenne in Metern.</dd>
<dt>Lautstärke</dt><dd>1 bis 100 %, oder automatisch.</dd>
<dt>Bereich</dt><dd>Unten, Mitte, Oben oder automatisch.</dd>
</dl>)",
     R"(<h2>Device Parameters for each Antenna</h2>
<p>One tab per antenna; R is the RASS antenna. Accept hands the values back to the general device parameters.</p>
<dl>
<dt>Zenith</dt><dd>Tilt of the antenna in degrees: 0 to 89 (computed from the frequency with more than 4 antennas).</dd>
<dt>Azimuth</dt><dd>Direction in degrees, 0 to 360.</dd>
<dt>Azimuth offset</dt><dd>0, 90, 180 or 270 degrees; on the first tab only.</dd>
<dt>Distance</dt><dd>Distance of the RASS antenna in metres.</dd>
<dt>Volume</dt><dd>1 to 100 %, or automatic.</dd>
<dt>Range</dt><dd>Lower, center, upper or automatic.</dd>
</dl>)"},

    {kHelpSpeakers,
     R"(<h2>Einzeleinstellung der Lautsprecher</h2>
<p>Ein Reiter je Schallantenne: welche der 7 Lautsprecher senden und welche empfangen.</p>
<dl><dt>Automatische Wechsel</dt><dd>Das SODAR wechselt die Lautsprecher selbst.</dd></dl>)",
     R"(<h2>Speaker Settings</h2>
<p>One tab per acoustic antenna: which of the 7 speakers transmit and which receive.</p>
<dl><dt>automatic swap</dt><dd>The SODAR swaps the speakers by itself.</dd></dl>)"},

    {kHelpFrequencies,
     R"(<h2>Sendefrequenzen</h2>
<p>Die Frequenzen des Multifrequenz-Betriebs.</p>
<dl><dt>Anzahl der Frequenzen</dt><dd>Wie viele Frequenzen abgestrahlt werden.</dd>
<dt>1. bis 5. Frq.</dt><dd>Je 1000 bis 6000 Hz, untereinander mindestens 100 Hz Abstand.</dd></dl>)",
     R"(<h2>Transmit Frequencies</h2>
<p>The frequencies of multi frequency operation.</p>
<dl><dt>Number of Frequencies</dt><dd>How many frequencies are transmitted.</dd>
<dt>1st to 5th Frq.</dt><dd>Each 1000 to 6000 Hz, at least 100 Hz apart from each other.</dd></dl>)"},

    {kHelpRules,
     R"(<h2>SODAR-Parameter Ausnahmeregeln</h2>
<p>Ausnahmeregeln schalten zu bestimmten Tagen und Zeiten einen anderen Parametersatz ein; sonst gilt der Standard-Parametersatz.</p>
<dl>
<dt>Liste</dt><dd>Nummer, Name, Parametersatz mit Nummer, Datum, Wochentage, Startzeit und Dauer jeder Regel.</dd>
<dt>Automatische Parameterumschaltung aktiv</dt><dd>Ein: die Regeln wirken. Solange sie aktiv ist, können weder Regeln noch der Default-Parametersatz bearbeitet werden; zuerst ausschalten (OK), dann ändern.</dd>
<dt>Standard-Parametersatz</dt><dd>Der Satz, der außerhalb der Regeln gilt.</dd>
<dt>Bearbeiten, Duplizieren, Löschen, Neu</dt><dd>Ändert, kopiert oder löscht die markierte Regel, oder legt eine neue an.</dd>
</dl>)",
     R"(<h2>SODAR Parameter Exception Rules</h2>
<p>Exception rules switch to another parameter set on given days and times; otherwise the default parameter set is in force.</p>
<dl>
<dt>List</dt><dd>Number, name, parameter set with its number, date, weekdays, start time and duration of each rule.</dd>
<dt>Scheduled parameter switching active</dt><dd>On: the rules take effect. While it is active, neither the rules nor the default parameter set can be edited; switch it off first (OK), then change them.</dd>
<dt>Default parameter set</dt><dd>The set in force outside the rules.</dd>
<dt>Edit, Duplicate, Erase, New</dt><dd>Changes, copies or erases the selected rule, or makes a new one.</dd>
</dl>)"},

    {kHelpRuleEdit,
     R"(<h2>Bearbeitung einer Ausnahmeregel</h2>
<p>Eine Regel: wann welcher Parametersatz gilt.</p>
<dl>
<dt>Name</dt><dd>Eindeutig, ohne Leerzeichen, weniger als 32 Zeichen.</dd>
<dt>Parametersatz</dt><dd>Ein gespeicherter Satz.</dd>
<dt>Wochentage oder Kalendertag</dt><dd>Entweder Wochentage (oder „jeden Tag“) oder ein Datum; im Datum steht **** bzw. ** für jedes Jahr, jeden Monat, jeden Tag.</dd>
<dt>Startzeit</dt><dd>Stunden:Minuten in Schritten der Messzeit.</dd>
<dt>Dauer</dt><dd>Stunden:Minuten in Schritten der Messzeit, höchstens 7 Tage (168:00).</dd>
</dl>)",
     R"(<h2>Editing an Exception Rule</h2>
<p>One rule: when which parameter set is in force.</p>
<dl>
<dt>Name</dt><dd>Unique, no blanks, fewer than 32 characters.</dd>
<dt>Parameter set</dt><dd>A stored set.</dd>
<dt>Weekdays or calendar day</dt><dd>Either weekdays (or "every day") or a date; in the date **** or ** stand for any year, month or day.</dd>
<dt>Start time</dt><dd>Hours:minutes in steps of the averaging time.</dd>
<dt>Duration</dt><dd>Hours:minutes in steps of the averaging time, at most 7 days (168:00).</dd>
</dl>)"},
};

}  // namespace

// Linear search over the table, which is small enough that no index is kept. The result is the
// page in the language German() reports at the time of the call, so a language switch takes effect
// the next time a page is shown.
QString HelpPage(int templateId) {
  // The network form, template 157, shares the parameter-sets page, so its number is mapped before
  // the search. Because 157 has no entry of its own, HelpTopics does not list it, although
  // HelpPage answers it. For example, HelpPage(157) returns the same text as HelpPage(129).
  if (templateId == 157) templateId = kHelpParameterSets;
  for (const Page& p : kPages) {
    // Returns at the first entry whose number matches. German() picks which of the two literals to
    // decode; fromUtf8 turns its bytes into a QString, so characters outside ASCII come out right.
    if (p.templateId == templateId) return QString::fromUtf8(German() ? p.german : p.english);
  }
  // A null QString for an unknown number, such as 0 or any template without an entry. Its
  // isEmpty() is true, so ShowHelp then shows its fallback sentence instead of an empty browser.
  return QString();
}

// Lists every template number that has its own entry, in table order, and writes the count through
// `count`. The pointer is dereferenced without a check, so it must not be null. Callers get a
// pointer into storage that lives for the whole program and must not free it. With the seventeen
// entries of kPages, *count becomes 17, and the array holds 127, 135, 143 and so on, in the order
// the entries are written.
const int* HelpTopics(int* count) {
  // Static storage, so the returned pointer stays valid after the call. std::size makes the length
  // follow the table at compile time, so a new entry needs no change here.
  static int topics[std::size(kPages)];
  // Refilled on every call. The values are the same each time, since the table is constant.
  for (size_t i = 0; i < std::size(kPages); ++i) topics[i] = kPages[i].templateId;
  *count = static_cast<int>(std::size(kPages));
  // Points to the first of the *count numbers; the entries past the last one are not part of the
  // array.
  return topics;
}

}  // namespace pultara::gui
