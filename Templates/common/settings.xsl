<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings pages: the sections of the page's domain (or the global ones)
     as one form, whether the domain deviates with its reset link, or the
     domains that deviate from the global settings. settings.js posts the
     form with the page's domain. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="setting_fields.xsl"/>
  <xsl:include href="../rules/scripts.xsl"/>

  <!-- The domain the page works on: that of its first section. -->
  <xsl:variable name="qm-settings-domain" select="string(/root/Settings[1]/@domain)"/>
  <!-- The global settings shown to an administrator who cannot change them
       (a page whose settings are global only): read-only, without Save. -->
  <xsl:variable name="qm-settings-read-only"
                select="($qm-settings-domain = '' or $qm-settings-domain = '0') and not(/root/Access/IsGlobalAdmin = '1')"/>

  <!-- The whole page body. "skip" lists setting names the page shows
       itself (",Name,Name,"); "extra" holds the page's own fields. A
       domain's page is shown again after a save, as it then stands (whether
       the domain has settings of its own), and so is a page that shows the
       state of its rules; "reshow" asks the same of a page that shows more
       of what a save makes. -->
  <xsl:template name="qm-settings-page">
    <xsl:param name="skip"/>
    <xsl:param name="extra"/>
    <xsl:param name="actions"/>
    <xsl:param name="reshow" select="($qm-settings-domain != '' and $qm-settings-domain != '0') or boolean(/root/RuleState)"/>
    <xsl:choose>
      <xsl:when test="not(/root/Settings)">
        <p id="qm-settings-reset-done">[$The domain uses the global settings again.$]</p>
        <p>
          <a href="Quillmere.dll?view={$qm-view}&amp;domain={/root/Document/URLPARAMETERS/DOMAIN}">[$Back to the settings$]</a>
        </p>
      </xsl:when>
      <xsl:when test="$qm-settings-read-only">
        <xsl:call-template name="qm-rules-off"/>
        <xsl:call-template name="qm-settings-scope"/>
        <div class="qm-form qm-settings-read-only" id="qm-settings-read-only">
          <fieldset class="qm-read-only" disabled="disabled">
            <xsl:call-template name="qm-settings-sections">
              <xsl:with-param name="skip" select="$skip"/>
            </xsl:call-template>
            <xsl:copy-of select="$extra"/>
          </fieldset>
        </div>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="qm-rules-off"/>
        <xsl:call-template name="qm-settings-scope"/>
        <form class="qm-form qm-domain-settings" method="post" action="Quillmere.dll?view={$qm-view}&amp;POSTXML=1"
              data-view="{$qm-view}" data-domain="{$qm-settings-domain}" data-saved="[$Settings saved.$]">
          <xsl:if test="$reshow = true() or string($reshow) = '1'">
            <xsl:attribute name="data-qm-reshow">1</xsl:attribute>
          </xsl:if>
          <xsl:call-template name="qm-settings-sections">
            <xsl:with-param name="skip" select="$skip"/>
          </xsl:call-template>
          <xsl:copy-of select="$extra"/>
          <div class="qm-actions">
            <button type="submit" class="qm-button">[$Save$]</button>
          </div>
        </form>
        <xsl:copy-of select="$actions"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The page's sections, each a fieldset of its fields. -->
  <xsl:template name="qm-settings-sections">
    <xsl:param name="skip"/>
    <xsl:for-each select="/root/Settings[string(@domain) = $qm-settings-domain]">
      <fieldset class="qm-fieldset" id="qm-section-{@type}">
        <legend><xsl:call-template name="qm-section-title"/></legend>
        <xsl:apply-templates select="." mode="qm-section-start"/>
        <xsl:call-template name="qm-section-fields">
          <xsl:with-param name="skip" select="$skip"/>
        </xsl:call-template>
        <xsl:apply-templates select="." mode="qm-section-end"/>
      </fieldset>
    </xsl:for-each>
  </xsl:template>

  <!-- What a page adds at the start or the end of a section's fieldset
     (context: the Settings element): nothing unless the page says. -->
  <xsl:template match="Settings" mode="qm-section-start"/>
  <xsl:template match="Settings" mode="qm-section-end"/>

  <!-- The rules list can switch a rule off or on whatever the page says:
       each rule of the page whose state there disagrees with its switches
       here is named, with which of the two decides and where to change it.
       A switch the screening reads as it runs (run-time-section) decides
       with the rule: while it is off the rule does nothing. -->
  <xsl:template name="qm-rules-off">
    <xsl:for-each select="/root/RuleState">
      <xsl:variable name="state" select="."/>
      <xsl:variable name="switches" select="/root/Settings[@type = $state/@section and string(@domain) = $qm-settings-domain]/Setting[contains($state/@settings, concat(',', Name, ','))]"/>
      <xsl:variable name="ticked" select="boolean($switches[translate(substring(Value, 1, 1), 'y', 'Y') = 'Y' or substring(Value, 1, 1) = '1'])"/>
      <xsl:variable name="runTime" select="/root/Settings[@type = $state/@run-time-section][1]/Setting[contains($state/@run-time-settings, concat(',', Name, ','))]"/>
      <xsl:variable name="runTimeOn" select="not($state/@run-time-section) or boolean($runTime[translate(substring(Value, 1, 1), 'y', 'Y') = 'Y' or substring(Value, 1, 1) = '1'])"/>
      <xsl:choose>
        <xsl:when test="@enabled != '1'">
          <xsl:if test="$ticked and $runTimeOn">
            <xsl:apply-templates select="." mode="qm-rule-off"/>
          </xsl:if>
        </xsl:when>
        <xsl:when test="not($runTimeOn)">
          <xsl:apply-templates select="." mode="qm-rule-idle">
            <xsl:with-param name="text">[$the rule is switched on in the rules list, but it does nothing while the global option it needs is off: the global settings of this page decide.$]</xsl:with-param>
          </xsl:apply-templates>
        </xsl:when>
        <xsl:when test="$ticked"/>
        <xsl:when test="@while-off = 'nothing'">
          <xsl:apply-templates select="." mode="qm-rule-idle">
            <xsl:with-param name="text">[$the rule is switched on in the rules list, but it does nothing while its switch on this page is off: this page decides.$]</xsl:with-param>
          </xsl:apply-templates>
        </xsl:when>
        <xsl:otherwise>
          <xsl:apply-templates select="." mode="qm-rule-on"/>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:for-each>
  </xsl:template>

  <!-- A rule switched off in the rules list (context: a RuleState); a page
       may say it in its own words with a template of more priority. -->
  <xsl:template match="RuleState" mode="qm-rule-off">
    <xsl:call-template name="qm-rule-off-notice"/>
  </xsl:template>

  <xsl:template name="qm-rule-off-notice">
    <div class="qm-message qm-message-error" id="qm-rule-off-{@editor}" role="status">
      <p><xsl:call-template name="qm-rule-name"/>: [$the rule is switched off in the rules list, so it does nothing, whatever this page says.$]</p>
      <xsl:call-template name="qm-rule-switch-on">
        <xsl:with-param name="id" select="concat('qm-rule-link-', @editor)"/>
        <xsl:with-param name="label">[$Switch it on in the rules list$]</xsl:with-param>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- A rule switched on in the rules list that acts while its switch here
       is off (context: a RuleState); a page may say it in its own words. -->
  <xsl:template match="RuleState" mode="qm-rule-on">
    <xsl:call-template name="qm-rule-on-notice"/>
  </xsl:template>

  <xsl:template name="qm-rule-on-notice">
    <div class="qm-message qm-message-error" id="qm-rule-on-{@editor}" role="status">
      <p><xsl:call-template name="qm-rule-name"/>: [$the rule is switched on in the rules list, so it acts, whatever this page says, until a save that changes its settings writes it again from this page.$]</p>
      <xsl:call-template name="qm-rule-switch-on">
        <xsl:with-param name="id" select="concat('qm-rule-link-', @editor)"/>
        <xsl:with-param name="label">[$Switch it off in the rules list$]</xsl:with-param>
        <xsl:with-param name="others">[$A global administrator can switch it off in the rules list.$]</xsl:with-param>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- A rule switched on in the rules list that does nothing while a switch
       of the page is off: the page decides (context: a RuleState). -->
  <xsl:template match="RuleState" mode="qm-rule-idle">
    <xsl:param name="text"/>
    <div class="qm-message" id="qm-rule-idle-{@editor}" role="status">
      <p><xsl:call-template name="qm-rule-name"/>: <xsl:copy-of select="$text"/></p>
    </div>
  </xsl:template>

  <!-- Where a rule is switched on or off: a global administrator gets the
       link to its row of the rules list (context: a RuleState). -->
  <xsl:template name="qm-rule-switch-on">
    <xsl:param name="id"/>
    <xsl:param name="label"/>
    <xsl:param name="others">[$A global administrator can switch it on in the rules list.$]</xsl:param>
    <xsl:choose>
      <xsl:when test="/root/Access/IsGlobalAdmin = '1'">
        <p><a id="{$id}" href="Quillmere.dll?view=rules_list#qm-rule-{@id}"><xsl:copy-of select="$label"/></a></p>
      </xsl:when>
      <xsl:otherwise>
        <p><xsl:copy-of select="$others"/></p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- After a switch whose rule is off in the rules list (context: the
       RuleState; "setting": the switch's name). -->
  <xsl:template match="RuleState" mode="qm-rule-governed">
    <xsl:param name="setting"/>
    <!-- A switch that stands for two rules: said once, and only while
         neither of them is on. -->
    <xsl:variable name="same" select="../RuleState[@section = current()/@section and contains(@settings, concat(',', $setting, ','))]"/>
    <xsl:if test="not($same[@enabled = '1']) and not(preceding-sibling::RuleState[count(. | $same) = count($same)])">
      <xsl:call-template name="qm-rule-governed-note">
        <xsl:with-param name="setting" select="$setting"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template name="qm-rule-governed-note">
    <xsl:param name="setting"/>
    <p class="qm-note" id="qm-rule-governed-{@section}-{$setting}">[$While the rule is switched off in the rules list, this box changes nothing, ticked or not, until a save that changes the rule's settings writes the rule again from this page.$]</p>
  </xsl:template>

  <!-- Global settings and the domains that deviate, or a domain's own
       settings with the way back to the global ones. -->
  <xsl:template name="qm-settings-scope">
    <xsl:choose>
      <xsl:when test="$qm-settings-domain != '' and $qm-settings-domain != '0'">
        <p id="qm-settings-scope">[$These settings apply to the chosen domain only.$]</p>
        <xsl:choose>
          <xsl:when test="/root/Deviates = 'YES'">
            <p id="qm-deviates">[$This domain has settings of its own.$]</p>
            <p>
              <a class="qm-button" id="qm-settings-reset">
                <xsl:attribute name="href">
                  <xsl:call-template name="qm-action-href">
                    <xsl:with-param name="href" select="concat('Quillmere.dll?view=', $qm-view, '&amp;domain=', $qm-settings-domain, '&amp;resetDomainDeviation=0')"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:text>[$Use the global settings again$]</xsl:text>
              </a>
            </p>
          </xsl:when>
          <xsl:when test="/root/Deviates">
            <p id="qm-deviates">[$This domain uses the global settings.$]</p>
          </xsl:when>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <p id="qm-settings-scope">[$These are the global settings.$]</p>
        <xsl:if test="$qm-settings-read-only">
          <p id="qm-settings-global-only">[$They apply to every domain: only a global administrator can change them.$]</p>
        </xsl:if>
        <xsl:if test="/root/Deviants/Domain">
          <h2>[$Domains with settings of their own$]</h2>
          <ul id="qm-deviants">
            <xsl:for-each select="/root/Deviants/Domain[not(@id = preceding::Deviants/Domain/@id)]">
              <li><a href="Quillmere.dll?view={$qm-view}&amp;domain={@id}"><xsl:value-of select="Name"/></a></li>
            </xsl:for-each>
          </ul>
        </xsl:if>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A posted list edited as lines of a text area (data-qm-list). -->
  <xsl:template name="qm-settings-list">
    <xsl:param name="id"/>
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <div class="qm-field">
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
      <textarea id="{$id}" name="{$name}" data-qm-list="{$name}" rows="6">
        <xsl:call-template name="qm-settings-lines">
          <xsl:with-param name="text" select="$value"/>
        </xsl:call-template>
      </textarea>
    </div>
  </xsl:template>

  <!-- "a,b,c" as one item a line. -->
  <xsl:template name="qm-settings-lines">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, ',')">
        <xsl:value-of select="substring-before($text, ',')"/>
        <xsl:text>&#10;</xsl:text>
        <xsl:call-template name="qm-settings-lines">
          <xsl:with-param name="text" select="substring-after($text, ',')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A button that posts an action instead of the form (data-qm-action). -->
  <xsl:template name="qm-settings-action">
    <xsl:param name="id"/>
    <xsl:param name="action"/>
    <xsl:param name="label"/>
    <xsl:param name="done"/>
    <div class="qm-actions">
      <button type="button" class="qm-button" id="{$id}" data-view="{$qm-view}" data-qm-action="{$action}" data-done="{$done}">
        <xsl:copy-of select="$label"/>
      </button>
    </div>
  </xsl:template>
</xsl:stylesheet>
